#pragma once

#include <QJsonObject>
#include <memory>
#include <optional>
#include <spdlog/logger.h>
#include <string>
#include <string_view>

// The failure report of a task that asks the operating system: one warn line whose whole message is a compact
// JSON object {"data": {"cmd", "exit_code", "stderr"}, "kernel", "os_version"}. Each task has its own, so that its
// reports carry its logger's name and its own command text for a failed registry read of the version.
class TaskErrorReport {
public:
    TaskErrorReport(std::shared_ptr<spdlog::logger> logger, std::string registryCommand);

    // "winnt" on an emulated Windows, else "linux".
    static std::string getKernel();

    // The system's text for an error code.
    static std::string lastErrorText(uint32_t code);

    // The system's version text; none when no source has it. Its own failures are reported with os_version null,
    // the registry's under this task's registry command.
    std::optional<std::string> getOSVersion() const;

    QJsonObject createErrorJson(const std::string& cmd, int code, const std::string& errorText) const;
    std::string createErrorJsonString(const std::string& cmd, int code, const std::string& errorText) const;

    // Logs the report at warn level.
    void report(const std::string& cmd, int code, const std::string& errorText) const;

private:
    void logReport(const QJsonObject& object) const;

    std::shared_ptr<spdlog::logger> m_logger;
    std::string m_registryCommand;
};
