#pragma once

#include <QJsonObject>
#include <optional>
#include <string>
#include <string_view>

// The failure report shared by the tasks that ask the operating system: one warn line whose whole message is a
// compact JSON object {"data": {"cmd", "exit_code", "stderr"}, "kernel", "os_version"}.
namespace TaskErrorReport {

// "winnt" on an emulated Windows, else "linux".
std::string getKernel();

// The system's version text; none when no source has it. Its own failures are reported with os_version null,
// the registry's under registryCommand.
std::optional<std::string> getOSVersion(std::string_view registryCommand);

QJsonObject createErrorJson(const std::string& cmd, int code, const std::string& errorText);
std::string createErrorJsonString(const std::string& cmd, int code, const std::string& errorText);

// Logs the report at warn level.
void report(const std::string& cmd, int code, const std::string& errorText);

// The system's text for the thread's last error.
std::string lastErrorText(uint32_t code);

} // namespace TaskErrorReport
