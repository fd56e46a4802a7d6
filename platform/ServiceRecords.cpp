/*
 * Stores each service's record as one "service" section of an ini-style table file under the state
 * directory, one file per name. query reads that file into a ServiceRecord and fills absent keys
 * with defaults. write rebuilds the file from the record's fields, and remove deletes the file.
 * Each of these three first checks the name, so it always names a single file inside the services
 * folder. Failures are reported through the last error, in the service control manager's
 * numbering.
 */
#include "platform/ServiceRecords.h"

#include "platform/LastError.h"
#include "platform/StateDir.h"
#include "platform/TableFile.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace platform::services {

namespace {

// Accepts only letters, digits, '_', '-' and '.', and rejects "." and "..". Since '/' is not
// accepted, "a/b" fails while "my.svc" passes.
bool isServiceName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// Text that std::stoul rejects yields the fallback, including an empty value from an absent key.
// For example, "" gives 0, and "abc" with fallback 1000 gives 1000.
uint32_t toNumber(const std::string& text, uint32_t fallback = 0) {
    try {
        return static_cast<uint32_t>(std::stoul(text));
    } catch (const std::exception&) {
        return fallback;
    }
}

// Same as toNumber for 64-bit values, with 0 for any text that does not parse.
uint64_t toLongNumber(const std::string& text) {
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

// For example, "spooler" gives <state>/services/spooler.ini. The name is not checked here, so
// callers check it first.
std::string recordFile(std::string_view name) {
    return (stateDirectory() / "services" / (std::string(name) + ".ini")).string();
}

std::optional<ServiceRecord> query(std::string_view name) {
    if (!isServiceName(name)) {
        setLastError(win32::ServiceDoesNotExist);
        return std::nullopt;
    }
    // When the file cannot be read, no last error is set on this path; readTable's outcome stands.
    const auto table = readTable(recordFile(name));
    if (!table) {
        return std::nullopt;
    }
    // A file without a "service" section counts as a service that is not installed.
    const auto* section = findSection(*table, "service");
    if (section == nullptr) {
        setLastError(win32::ServiceDoesNotExist);
        return std::nullopt;
    }
    ServiceRecord record;
    record.name = std::string(name);
    // The default "1" is state::Stopped, and a pid of 0 means not running.
    record.state = toNumber(section->value("state", "1"));
    record.processId = toNumber(section->value("pid", "0"));
    record.processStartTime = toLongNumber(section->value("pid_start_time", "0"));
    record.bootId = section->value("boot_id");
    record.account = section->value("account");
    record.binaryPath = section->value("binary");
    record.controlsAccepted = toNumber(section->value("controls"));
    record.win32ExitCode = toNumber(section->value("win32_exit_code"));
    record.serviceSpecificExitCode = toNumber(section->value("service_exit_code"));
    record.checkPoint = toNumber(section->value("checkpoint"));
    record.waitHint = toNumber(section->value("wait_hint"));
    // Recovery settings fall back to the recovery constants when absent or unparsable; for
    // example, no restart_limit key gives 5.
    record.restartDelayMs = toNumber(section->value("restart_delay_ms"), recovery::restartDelayMs);
    record.restartLimit = toNumber(section->value("restart_limit"), recovery::restartLimit);
    record.restartWindowMs = toNumber(section->value("restart_window_ms"), recovery::restartWindowMs);
    record.openError = toNumber(section->value("open_error", "0"));
    // A seeded open error makes the query fail with that error instead of returning the record, so
    // an installed service can still report 5 access denied.
    if (record.openError != 0) {
        setLastError(record.openError);
        return std::nullopt;
    }
    return record;
}

bool write(const ServiceRecord& record) {
    if (!isServiceName(record.name)) {
        setLastError(win32::InvalidParameter);
        return false;
    }
    // The table is cleared and rebuilt, so the file holds exactly one "service" section and any
    // key not written here is dropped.
    return updateTable(recordFile(record.name), [&record](Table& table) {
        table.clear();
        TableSection section{"service", {}};
        section.set("state", std::to_string(record.state));
        section.set("pid", std::to_string(record.processId));
        section.set("pid_start_time", std::to_string(record.processStartTime));
        // boot_id is written only when set, and open_error only when nonzero. Records without them
        // look like ones that never carried them.
        if (!record.bootId.empty()) {
            section.set("boot_id", record.bootId);
        }
        section.set("account", record.account);
        section.set("binary", record.binaryPath);
        section.set("controls", std::to_string(record.controlsAccepted));
        section.set("win32_exit_code", std::to_string(record.win32ExitCode));
        section.set("service_exit_code", std::to_string(record.serviceSpecificExitCode));
        section.set("checkpoint", std::to_string(record.checkPoint));
        section.set("wait_hint", std::to_string(record.waitHint));
        section.set("restart_delay_ms", std::to_string(record.restartDelayMs));
        section.set("restart_limit", std::to_string(record.restartLimit));
        section.set("restart_window_ms", std::to_string(record.restartWindowMs));
        if (record.openError != 0) {
            section.set("open_error", std::to_string(record.openError));
        }
        table.push_back(std::move(section));
    });
}

bool remove(std::string_view name) {
    if (!isServiceName(name)) {
        setLastError(win32::ServiceDoesNotExist);
        return false;
    }
    // A file that does not exist (ENOENT) counts as removed, so removing twice succeeds. Any other
    // unlink failure is mapped from errno.
    if (::unlink(recordFile(name).c_str()) != 0 && errno != ENOENT) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace platform::services
