/*
 * Gates the supervisor's trust in paths on disk. The state directory and the folder holding the
 * control socket are created with mode 0755 when missing, then each must pass the platform
 * root-only test for folders. A service program must be an absolute path that is executable before
 * it gets the same test as a file. Every refusal prints its reason to standard error and returns
 * false.
 */
#include "StateChecks.h"

#include "platform/ProtectedFile.h"
#include "platform/ServiceControl.h"
#include "platform/StateDir.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace statechecks {

namespace {

bool isRootOnly(const char* what, const std::filesystem::path& path, platform::RootOnlyKind kind) {
    std::string why;
    // On failure the platform test fills why, and that text is passed on unchanged in the message.
    if (!platform::isRootOnlyPath(path, kind, why)) {
        std::fprintf(stderr, "tavro-scm: refusing the %s %s: only root may write it and the folders it is in (%s)\n",
                     what, path.c_str(), why.c_str());
        return false;
    }
    return true;
}

bool folderIsRootOnly(const char* what, const std::filesystem::path& folder) {
    std::error_code ec;
    // An existing folder keeps its mode: it is judged as it is, not mended.
    if (!std::filesystem::exists(folder, ec) && !platform::ensureDirectory(folder, 0755)) {
        std::fprintf(stderr, "tavro-scm: cannot create the %s %s\n", what, folder.c_str());
        return false;
    }
    return isRootOnly(what, folder, platform::RootOnlyKind::Folder);
}

} // namespace

bool stateFoldersAreRootOnly() {
    std::error_code ec;
    const auto state = std::filesystem::absolute(platform::stateDirectory(), ec);
    const auto services = std::filesystem::absolute(platform::scm::controlSocketPath().parent_path(), ec);
    // The && means the services folder is neither created nor judged once the state directory
    // fails.
    return folderIsRootOnly("state directory", state) && folderIsRootOnly("services folder", services);
}

bool programIsRootOnly(const std::string& program) {
    // Empty and relative paths are refused before touching the file system; access with X_OK then
    // requires the program to be executable by this process.
    if (program.empty() || program.front() != '/' || ::access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "tavro-scm: %s is not an executable given by its full path\n", program.c_str());
        return false;
    }
    return isRootOnly("service program", program, platform::RootOnlyKind::File);
}

} // namespace statechecks
