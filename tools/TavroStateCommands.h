#pragma once

#include <QStringList>

// The commands of the state tool; each returns the process exit code.
namespace tavrostate {

int run(const QStringList& arguments);

} // namespace tavrostate
