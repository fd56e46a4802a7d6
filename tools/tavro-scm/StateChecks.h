#pragma once

#include <string>

// The supervisor runs as root whatever the records in the state directory name: the state directory, its services
// folder and every service program must be root's alone, with folders on the way that only root can change. Each
// check says on standard error what it refuses and why.
namespace statechecks {

// The state directory and its services folder, each made (0755) when missing.
bool stateFoldersAreRootOnly();

// The program a record names: a root-only regular file that root may execute, given by its full path.
bool programIsRootOnly(const std::string& program);

} // namespace statechecks
