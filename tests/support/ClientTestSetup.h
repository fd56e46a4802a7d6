#pragma once

#include "Cli/BaseArgs.h"

#include <string>
#include <vector>

namespace tavro::test {

// The client's command line for one test: the pages read it when they are built and when a reply arrives.
inline void useClientArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "TavroClient");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ClientArgs::getInstance()->parseArgs(static_cast<int>(args.size()), argv.data());
}

} // namespace tavro::test
