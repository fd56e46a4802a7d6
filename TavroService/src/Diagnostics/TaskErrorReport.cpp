/*
 * Builds and logs the JSON failure reports shared by the collect tasks. Each report carries the
 * command label, a code and its text under "data", beside the OS version and a kernel tag.
 * createErrorJson looks up the OS version again for every report, and getOSVersion logs its own
 * failure through the same logger. One failed report can therefore produce two warn lines.
 */
#include "TaskErrorReport.h"

#include "platform/LastError.h"
#include "platform/OsFacts.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace {

// cmd and errorText are decoded from the local 8-bit encoding; version is a parameter so
// getOSVersion can build its own report with null without calling itself.
QJsonObject errorJson(const QJsonValue& version, const std::string& cmd, int code, const std::string& errorText) {
    QJsonObject data;
    data["cmd"] = QString::fromLocal8Bit(cmd.c_str());
    data["exit_code"] = code;
    data["stderr"] = QString::fromLocal8Bit(errorText.c_str());
    QJsonObject object;
    object["os_version"] = version;
    object["kernel"] = QString::fromStdString(TaskErrorReport::getKernel());
    object["data"] = data;
    return object;
}

// Strips spaces, tabs, CR and LF from both ends, so "  ok\r\n" gives "ok"; an empty or all-blank
// string gives empty.
std::string trimmed(std::string text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

} // namespace

TaskErrorReport::TaskErrorReport(std::shared_ptr<spdlog::logger> logger, std::string registryCommand)
    : m_logger(std::move(logger)), m_registryCommand(std::move(registryCommand)) {}

void TaskErrorReport::logReport(const QJsonObject& object) const {
    m_logger->warn("{}", QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
}

// A code without a system message yields an empty text.
std::string TaskErrorReport::lastErrorText(uint32_t code) {
    return trimmed(platform::systemErrorMessage(code).value_or(""));
}

std::string TaskErrorReport::getKernel() {
    return platform::osfacts::emulatesWindows() ? "winnt" : "linux";
}

// Under emulation DisplayVersion is tried before CurrentVersion, and the first nonblank value
// wins. A blank value moves on without setting a code, so when both are blank the report carries
// code 0 and empty text.
std::optional<std::string> TaskErrorReport::getOSVersion() const {
    if (platform::osfacts::emulatesWindows()) {
        uint32_t code = 0;
        for (const char* name : {"DisplayVersion", "CurrentVersion"}) {
            const auto value = platform::osfacts::windowsVersionValue(name);
            if (!value) {
                code = platform::getLastError();
                continue;
            }
            if (auto text = trimmed(*value); !text.empty()) {
                return text;
            }
        }
        logReport(errorJson(QJsonValue::Null, m_registryCommand, static_cast<int>(code),
                            code != 0 ? lastErrorText(code) : std::string()));
        return std::nullopt;
    }
    // Otherwise VERSION_ID from os-release is used. A readable file without it is reported as not
    // found, and an unreadable one with the last error code.
    const auto release = platform::osfacts::readOsRelease();
    if (release && !release->versionId.empty()) {
        return release->versionId;
    }
    const uint32_t code = release ? platform::win32::NotFound : platform::getLastError();
    logReport(errorJson(QJsonValue::Null, "getOSVersion: /etc/os-release VERSION_ID", static_cast<int>(code),
                        lastErrorText(code)));
    return std::nullopt;
}

QJsonObject TaskErrorReport::createErrorJson(const std::string& cmd, int code, const std::string& errorText) const {
    const auto version = getOSVersion();
    return errorJson(version ? QJsonValue(QString::fromStdString(*version)) : QJsonValue(QJsonValue::Null), cmd, code,
                     errorText);
}

std::string TaskErrorReport::createErrorJsonString(const std::string& cmd, int code,
                                                   const std::string& errorText) const {
    return QJsonDocument(createErrorJson(cmd, code, errorText)).toJson(QJsonDocument::Compact).toStdString();
}

void TaskErrorReport::report(const std::string& cmd, int code, const std::string& errorText) const {
    m_logger->warn("{}", createErrorJsonString(cmd, code, errorText));
}
