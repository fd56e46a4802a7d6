#pragma once

#include "LogLevel.h"

#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QCommandLineParser;

// The command line of one run of either program: the option tables, the store of what was given and the typed
// accessors the rest of the system reads. Filled once on the main thread before any other thread exists, read-only
// afterwards, so no lock is taken.
namespace tavro_cli {

// A flag without a value.
struct OptionEntry {
    QStringList names; // the first is the long name the option is recorded under
    const char* help;
};

// An option that takes a value, accepted only when its verifier says so.
struct CommandEntry {
    QStringList names;
    const char* help;
    const char* valueName;
    std::function<bool(const std::string&)> verifier;
};

bool verifyString(const std::string& value);
bool verifyBool(const std::string& value);
bool verifyLogLevel(const std::string& value);

const std::vector<OptionEntry>& baseOptions();
const std::vector<CommandEntry>& baseCommands();
const std::vector<OptionEntry>& serviceOptions();
const std::vector<OptionEntry>& clientOptions();
const std::vector<CommandEntry>& clientCommands();
// The client options and commands offered only to elevated administrators, in table order.
const std::vector<std::string_view>& adminOnlyOptions();

// The service-control switches the service entry acts on; parsed but neither listed nor recorded.
inline constexpr std::string_view startSwitch = "start";
inline constexpr std::string_view stopSwitch = "stop";
inline constexpr std::string_view statusSwitch = "status";
inline constexpr std::string_view versionSwitch = "version";

} // namespace tavro_cli

class BaseArgs {
public:
    virtual ~BaseArgs() = default;

    // Fills the store from the process's arguments, or ends the process: exit code 0 after the help, 1 for any
    // refused command line.
    virtual void parseArgs(int argc, char** argv) = 0;

    bool isDebug() const;
    bool needToSetLogLevel() const;
    bool needToResetLogLevel() const;
    bool needToEnableLogToFile() const;
    bool needToLogToStdErr() const;

    // Throw std::out_of_range when the command was not given.
    LogLevel getLogLevel() const;
    bool getEnableLogToFile() const;

protected:
    using ArgumentMap = std::map<std::string, std::optional<std::string>, std::less<>>;

    bool has(std::string_view key) const;
    const std::string& valueOf(std::string_view key) const; // std::out_of_range when absent
    std::string valueOrEmpty(std::string_view key) const;

    // Record the entries the parser reports as set, in table order; a command whose value its verifier refuses
    // ends the process with exit code 1.
    void parseOptions(const QCommandLineParser& parser, const std::vector<tavro_cli::OptionEntry>& table);
    void parseCommands(const QCommandLineParser& parser, const std::vector<tavro_cli::CommandEntry>& table);

    static QStringList toArguments(int argc, char** argv);
    // The parser's help with its program-name placeholder replaced by argv[0], on stdout.
    static void showHelp(const QCommandLineParser& parser, const char* programName);

    // A refused command line, said once: "<program>: <text>" on standard error unless a console sink shows the
    // critical line (none does while the arguments are parsed).
    void reportRefusal(const std::string& text) const;

    ArgumentMap m_args;
    // The file name the program was started as, for its own messages.
    std::string m_programName;
    // Options left unregistered for this caller: never asked of the parser.
    std::set<std::string, std::less<>> m_hidden;
};

class ServiceArgs final : public BaseArgs {
public:
    static ServiceArgs* getInstance();
    void parseArgs(int argc, char** argv) override;

    bool isIgnoreSslErrors() const;

private:
    ServiceArgs() = default;
};

class ClientArgs final : public BaseArgs {
public:
    static ClientArgs* getInstance();
    void parseArgs(int argc, char** argv) override;

    bool needToShowMainWindows() const;
    bool needToShowWgStats() const;
    bool needToPrintDeviceVpnConfig() const;
    bool needToSetJsonConfig() const;
    bool needToResetJsonConfig() const;
    bool needToPrintJsonConfig() const;
    bool needToCollectDiagnostics() const;
    bool needToSet3faToAutoMode() const;
    bool needToGet3faCsr() const;
    bool needToSet3faCert() const;

    // Throw std::out_of_range when the command was not given.
    std::string getJsonConfigFilename() const;
    std::string getCollectDiagnosticsDir() const;

    // The value, or the empty text when the command was not given.
    std::string get3faNewDn() const;
    std::string get3faCsrOutPath() const;
    std::string get3faCertInputPath() const;
    std::string get3faKeyInputPath() const;

    // "host" and "enabled" as given by the two device-VPN commands; the empty object when neither was given.
    QJsonObject getDeviceVpnConfigJson() const;

    // Ends the process with exit code 1 when a deprecated device-certificate option was given.
    void checkDeprecatedData() const;

private:
    ClientArgs() = default;
    // Ends the process with exit code 1, naming the program and the reason, when an administrator's option was
    // given by someone who is not one.
    void refuseHiddenOptions(const QStringList& arguments) const;
};
