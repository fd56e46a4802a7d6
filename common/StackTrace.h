#pragma once

#include <string>

namespace tavro {

// Text of the calling thread's stack, one line per frame ("N# function in module"), starting at the caller.
std::string currentStackTrace();

} // namespace tavro
