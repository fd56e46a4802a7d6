// tavro-scm: the emulated service control manager of one state directory ($TAVRO_STATE_DIR).
//   install <name> <binary> [--restart-delay-ms N] [--restart-limit N] [--restart-window-ms N]
//   run                      the supervisor (root, foreground)
//   start <name> | stop <name> | status <name> | history <name>
#include "StateChecks.h"
#include "Supervisor.h"
#include "platform/LastError.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceRecords.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace services = platform::services;
namespace scm = platform::scm;

namespace {

// Exit code 2 marks a malformed command line. It is kept apart from 1, which install and failed()
// return when the command itself fails.
int usage() {
    std::fprintf(stderr, "usage: tavro-scm install <name> <binary> [--restart-delay-ms N] [--restart-limit N] "
                         "[--restart-window-ms N]\n"
                         "       tavro-scm run\n"
                         "       tavro-scm start|stop|status|history <name>\n");
    return 2;
}

// Reads the last error first, before the message lookup or printing can change it. The message
// text is printed without its last two characters, which are taken to be a line break. The "\r\n"
// default makes an error code with no message print an empty text.
int failed(const char* what, std::string_view name) {
    const auto code = platform::getLastError();
    const auto text = platform::systemErrorMessage(code).value_or("\r\n");
    std::fprintf(stderr, "tavro-scm: %s %.*s failed: error %u: %.*s\n", what, static_cast<int>(name.size()),
                 name.data(), code, static_cast<int>(text.size() - 2), text.c_str());
    return 1;
}

// Gives the names used by the status line. Any state besides these four prints UNKNOWN.
const char* stateName(uint32_t state) {
    switch (state) {
    case services::state::Stopped:
        return "STOPPED";
    case services::state::StartPending:
        return "START_PENDING";
    case services::state::StopPending:
        return "STOP_PENDING";
    case services::state::Running:
        return "RUNNING";
    default:
        return "UNKNOWN";
    }
}

// After the name and binary, options must come in flag/value pairs. For example, argc 5 leaves one
// dangling word and gets usage. Values go through strtoul in base 10, so a non-numeric value is
// stored as 0. An unknown flag stops the install before anything is written.
int install(int argc, char** argv) {
    if (argc < 4 || (argc - 4) % 2 != 0) {
        return usage();
    }
    services::ServiceRecord record;
    record.name = argv[2];
    record.binaryPath = argv[3];
    for (int i = 4; i < argc; i += 2) {
        const std::string option = argv[i];
        const auto value = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        if (option == "--restart-delay-ms") {
            record.restartDelayMs = value;
        } else if (option == "--restart-limit") {
            record.restartLimit = value;
        } else if (option == "--restart-window-ms") {
            record.restartWindowMs = value;
        } else {
            return usage();
        }
    }
    // The record is written only when the state folders and the service binary pass the root-only
    // checks.
    if (!statechecks::stateFoldersAreRootOnly() || !statechecks::programIsRootOnly(record.binaryPath)) {
        return 1;
    }
    return services::write(record) ? 0 : failed("install", record.name);
}

} // namespace

// install counts its own arguments. run must stand alone. Every other command takes exactly one
// service name.
int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "install") {
        return install(argc, argv);
    }
    if (command == "run" && argc == 2) {
        Supervisor supervisor;
        return supervisor.run();
    }
    if (argc != 3) {
        return usage();
    }
    const std::string name = argv[2];
    if (command == "start") {
        return scm::startService(name) ? 0 : failed("start", name);
    }
    if (command == "stop") {
        return scm::controlService(name, scm::control::Stop) ? 0 : failed("stop", name);
    }
    if (command == "status") {
        const auto record = services::query(name);
        if (!record) {
            return failed("status", name);
        }
        std::printf("%s %s pid %u win32_exit_code %u service_specific_exit_code %u check_point %u\n",
                    record->name.c_str(), stateName(record->state), record->processId, record->win32ExitCode,
                    record->serviceSpecificExitCode, record->checkPoint);
        return 0;
    }
    if (command == "history") {
        // Querying the record first means an unknown service fails with the platform's last error,
        // instead of printing an empty history.
        if (!services::query(name)) {
            return failed("history", name);
        }
        std::ifstream history(scm::historyFile(name));
        std::cout << history.rdbuf();
        return 0;
    }
    return usage();
}
