/*
 * Turns a process's arguments into a map from each option's first name to an optional value:
 * switches are stored without a value, and value options are stored with their text once the
 * table's verifier accepts it. registerTable adds the static option tables to a
 * QCommandLineParser, and after parsing, parseOptions and parseCommands read back what was set.
 * ServiceArgs and ClientArgs are function-local singletons whose parseArgs clears earlier state
 * before parsing. For a user who is not elevated, the client hides the administrator-only options
 * and refuses them. Help, parse errors and refused values end the process through std::exit.
 */
#include "BaseArgs.h"

#include "Logger.h"
#include "ProgramNames.h"
#include "StringHelper.h"
#include "platform/Elevation.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

TAVRO_UNIT_LOGGER(logger);

namespace tavro_cli {

namespace {

// Built once at static initialisation and kept for the life of the process: the parser keeps pointers into it.
const std::string setDnHelp =
    fmt::format("Specify DN for new certificates (only available with --{} and --{})", "reset-to-auto-mode", "get-csr");

} // namespace

// Accepts any text, including an empty value.
bool verifyString(const std::string&) {
    return true;
}

// Case-insensitive: TRUE and False pass, while 1 and yes do not.
bool verifyBool(const std::string& value) {
    return StringHelper::caseInsensitiveCompare(value, "true") == 0 ||
           StringHelper::caseInsensitiveCompare(value, "false") == 0;
}

bool verifyLogLevel(const std::string& value) {
    // Only the three most verbose levels may be chosen on the command line.
    return value == "trace" || value == "debug" || value == "info";
}

// Each table is a function-local static, built on its first call and returned by reference; an
// entry's first name is the key it gets in the argument map.
const std::vector<OptionEntry>& baseOptions() {
    static const std::vector<OptionEntry> table{
        {{"debug", "d"}, "Print debug log messages"},
        {{"help", "h"}, "Displays help on command line options"},
        {{"reset-log-level"}, "Reset log level to default"},
        {{"log-to-stderr"}, "Duplicate logs in stderr"},
    };
    return table;
}

const std::vector<CommandEntry>& baseCommands() {
    // Command entries add a value name, shown in help, and the verifier that parseCommands applies
    // to the given value.
    static const std::vector<CommandEntry> table{
        {{"set-log-level"}, "Set log level", "trace/debug/info", verifyLogLevel},
        {{"set-enable-log-to-file"}, "Enable or disable logging to file", "true/false", verifyBool},
    };
    return table;
}

const std::vector<OptionEntry>& serviceOptions() {
    static const std::vector<OptionEntry> table{
        {{"ignore-ssl-errors"}, "Ignore SSL certificate errors"},
    };
    return table;
}

const std::vector<OptionEntry>& clientOptions() {
    static const std::vector<OptionEntry> table{
        {{"reset-devicevpn-cert-path"}, "Deprecated"},
        {{"print-devicevpn-config"}, "Print DeviceVpn config"},
        {{"reset-json-config"}, "Reset JSON config"},
        {{"print-json-config"}, "Print JSON config"},
        {{"show"}, "Displays main window after start"},
        {{"show-wg-stats"}, "Displays wireguard statistics"},
        {{"reset-to-auto-mode"}, "Switch to using automatically generated certificates"},
    };
    return table;
}

const std::vector<CommandEntry>& clientCommands() {
    static const std::vector<CommandEntry> table{
        {{"set-devicevpn-cert-path"}, "Deprecated", "path", verifyString},
        {{"set-enable-devicevpn"}, "Set DeviceVPN enabled or not", "true/false", verifyBool},
        {{"set-devicevpn-host"}, "Set host for DeviceVPN", "host", verifyString},
        {{"set-json-config"}, "Set absolute path to JSON config", "path", verifyString},
        {{"collect"}, "Diagnostics collection", "path", verifyString},
        {{"set-dn"}, setDnHelp.c_str(), "string", verifyString},
        {{"get-csr"}, "Create a new key and generate the CSR", "path (or -)", verifyString},
        {{"set-cert"}, "Set a signed certificate", "path", verifyString},
        {{"set-key"}, "Set a private key", "path", verifyString},
    };
    return table;
}

const std::vector<std::string_view>& adminOnlyOptions() {
    // Holds client names plus log-to-stderr from the base options. For a user who is not elevated,
    // these are neither registered nor read, and refuseHiddenOptions stops the process on them.
    static const std::vector<std::string_view> names{"set-devicevpn-cert-path",
                                                     "reset-devicevpn-cert-path",
                                                     "set-enable-devicevpn",
                                                     "set-devicevpn-host",
                                                     "print-devicevpn-config",
                                                     "set-json-config",
                                                     "reset-json-config",
                                                     "print-json-config",
                                                     "log-to-stderr",
                                                     "set-dn",
                                                     "reset-to-auto-mode",
                                                     "get-csr",
                                                     "set-cert",
                                                     "set-key"};
    return names;
}

namespace {

// Built before main so that the tables exist before any entry point parses.
[[maybe_unused]] const bool tablesBuilt =
    (baseOptions(), baseCommands(), serviceOptions(), clientOptions(), clientCommands(), adminOnlyOptions(), true);

QCommandLineOption toOption(const OptionEntry& entry) {
    return QCommandLineOption(entry.names, entry.help);
}

QCommandLineOption toOption(const CommandEntry& entry) {
    return QCommandLineOption(entry.names, entry.help, entry.valueName);
}

// The name a program's own messages start with: the file name it was started as.
std::string programNameOf(const QStringList& arguments, std::string_view fallback) {
    // An empty argument list gives an empty name and so the fallback; a path such as
    // C:/tools/client.exe gives client.exe.
    const QString name = QFileInfo(arguments.value(0)).fileName();
    return name.isEmpty() ? std::string(fallback) : name.toLocal8Bit().toStdString();
}

std::string firstName(const QStringList& names) {
    // This relies on every entry having at least one name, as all the tables above do.
    return names.front().toLocal8Bit().toStdString();
}

template <typename Entry>
void registerTable(QCommandLineParser& parser, const std::vector<Entry>& table,
                   const std::set<std::string, std::less<>>& hidden) {
    for (const auto& entry : table) {
        // A hidden entry is not registered, so the parser would reject it as unknown.
        if (hidden.count(firstName(entry.names)) == 0) {
            parser.addOption(toOption(entry));
        }
    }
}

} // namespace

} // namespace tavro_cli

using namespace tavro_cli;

bool BaseArgs::has(std::string_view key) const {
    // True for switches and value options alike.
    return m_args.find(key) != m_args.end();
}

const std::string& BaseArgs::valueOf(std::string_view key) const {
    const auto found = m_args.find(key);
    // A switch is stored with no value, so asking for its value throws just as asking for an
    // absent name does.
    if (found == m_args.end() || !found->second) {
        throw std::out_of_range(std::string(key));
    }
    return *found->second;
}

std::string BaseArgs::valueOrEmpty(std::string_view key) const {
    // Empty when the name is absent; for a present switch, valueOf still throws.
    return has(key) ? valueOf(key) : std::string();
}

bool BaseArgs::isDebug() const {
    return has("debug");
}
bool BaseArgs::needToSetLogLevel() const {
    return has("set-log-level");
}
bool BaseArgs::needToResetLogLevel() const {
    return has("reset-log-level");
}
bool BaseArgs::needToEnableLogToFile() const {
    return has("set-enable-log-to-file");
}
bool BaseArgs::needToLogToStdErr() const {
    return has("log-to-stderr");
}

LogLevel BaseArgs::getLogLevel() const {
    // The verifier already limits the text to trace, debug and info; a name the logger cannot
    // convert still throws out_of_range.
    const auto level = tavro_logger::logLevelFromString(valueOf("set-log-level"));
    if (!level) {
        throw std::out_of_range("set-log-level");
    }
    return *level;
}

bool BaseArgs::getEnableLogToFile() const {
    // Anything other than a case-insensitive true reads as false.
    return StringHelper::caseInsensitiveCompare(valueOf("set-enable-log-to-file"), "true") == 0;
}

void BaseArgs::parseOptions(const QCommandLineParser& parser, const std::vector<OptionEntry>& table) {
    for (const auto& entry : table) {
        // The map key and the parser lookup both use the entry's first name.
        if (m_hidden.count(firstName(entry.names)) == 0 && parser.isSet(entry.names.front())) {
            // try_emplace keeps an existing entry, so a name met again later does not replace it.
            m_args.try_emplace(firstName(entry.names), std::nullopt);
        }
    }
}

void BaseArgs::parseCommands(const QCommandLineParser& parser, const std::vector<CommandEntry>& table) {
    for (const auto& entry : table) {
        if (m_hidden.count(firstName(entry.names)) != 0 || !parser.isSet(entry.names.front())) {
            continue;
        }
        const std::string name = firstName(entry.names);
        // The value is converted with the local 8-bit encoding before it goes to the verifier.
        const std::string value = parser.value(entry.names.front()).toLocal8Bit().toStdString();
        // The first refused value ends the process with code 1, and later entries are not read.
        if (!entry.verifier(value)) {
            reportRefusal(fmt::format("The option {} has the invalid argument {}", name, value));
            std::exit(1);
        }
        m_args.try_emplace(name, value);
    }
}

void BaseArgs::reportRefusal(const std::string& text) const {
    // No console sink may be attached yet: the line then goes where the person who typed the command looks.
    tavro_logger::reportFatalWithoutConsole(text, m_programName);
    // The same text also goes to this unit's logger at critical level.
    logger->critical("{}", text);
}

QStringList BaseArgs::toArguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        // Each argument is read in the local 8-bit encoding.
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

void BaseArgs::showHelp(const QCommandLineParser& parser, const char* programName) {
    std::string text = parser.helpText().toLocal8Bit().toStdString();
    static constexpr std::string_view placeholder = "<executable_name>";
    // Only the first <executable_name> is replaced, and only when a program name is known; with
    // argc 0 the placeholder stays.
    if (const auto at = text.find(placeholder); at != std::string::npos && programName != nullptr) {
        text.replace(at, placeholder.size(), programName);
    }
    // std::endl flushes the text before the callers exit.
    std::cout << text << std::endl;
}

ServiceArgs* ServiceArgs::getInstance() {
    static ServiceArgs instance;
    return &instance;
}

void ServiceArgs::parseArgs(int argc, char** argv) {
    // Clearing lets parseArgs run again without keeping the previous call's arguments; the service
    // hides nothing.
    m_args.clear();
    m_hidden.clear();
    QCommandLineParser parser;
    registerTable(parser, baseOptions(), {});
    registerTable(parser, baseCommands(), {});
    registerTable(parser, serviceOptions(), {});
    // The control switches are registered and hidden from help, so the parser accepts them; they
    // are not copied into the argument map here.
    for (const auto name : {startSwitch, stopSwitch, statusSwitch, versionSwitch}) {
        QCommandLineOption control(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
        control.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(control);
    }

    const char* programName = argc > 0 ? argv[0] : nullptr;
    const QStringList arguments = toArguments(argc, argv);
    m_programName = programNameOf(arguments, ProgramNames::service);
    // The service reports a parse error on standard output, follows it with the help, and exits
    // with code 1.
    if (!parser.parse(arguments)) {
        std::cout << fmt::format("Failed to start Service with incorrect args: {}",
                                 parser.errorText().toLocal8Bit().toStdString())
                  << std::endl;
        showHelp(parser, programName);
        std::exit(1);
    }
    // Base options are read before any value is verified, so --help exits with code 0 first:
    // --help --set-log-level warn shows help instead of a refusal.
    parseOptions(parser, baseOptions());
    if (has("help")) {
        showHelp(parser, programName);
        std::exit(0);
    }
    parseCommands(parser, baseCommands());
    parseOptions(parser, serviceOptions());
}

bool ServiceArgs::isIgnoreSslErrors() const {
    return has("ignore-ssl-errors");
}

ClientArgs* ClientArgs::getInstance() {
    static ClientArgs instance;
    return &instance;
}

void ClientArgs::refuseHiddenOptions(const QStringList& arguments) const {
    // The parser would only call an administrator's option unknown: say whose it is instead.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // After a bare --, the remaining arguments are positional, not options.
        if (argument == QLatin1String("--")) {
            return;
        }
        if (!argument.startsWith(QLatin1String("--"))) {
            continue;
        }
        // The name ends at the first =: --set-dn=CN=x gives set-dn. Only arguments beginning with
        // -- are checked.
        const std::string name = argument.mid(2).section(QLatin1Char('='), 0, 0).toLocal8Bit().toStdString();
        if (m_hidden.count(name) != 0) {
            std::cerr << m_programName << ": option --" << name << " needs administrator rights" << std::endl;
            std::exit(1);
        }
    }
}

void ClientArgs::parseArgs(int argc, char** argv) {
    m_args.clear();
    m_hidden.clear();
    QCommandLineParser parser;
    // An elevated administrator gets an empty hidden set, so every table entry is registered.
    if (!platform::isElevatedAdministrator()) {
        for (const auto name : adminOnlyOptions()) {
            m_hidden.emplace(name);
        }
    }
    registerTable(parser, baseOptions(), m_hidden);
    registerTable(parser, baseCommands(), m_hidden);
    registerTable(parser, clientOptions(), m_hidden);
    registerTable(parser, clientCommands(), m_hidden);

    const QStringList arguments = toArguments(argc, argv);
    m_programName = programNameOf(arguments, ProgramNames::client);
    // Runs before parse, so a hidden name is refused with its own message instead of being
    // reported as unknown.
    refuseHiddenOptions(arguments);
    // The parser's own report would take the application's name, which does not exist yet.
    if (!parser.parse(arguments)) {
        std::cerr << m_programName << ": " << parser.errorText().toLocal8Bit().toStdString() << std::endl;
        std::exit(1);
    }

    // Same order as the service: --help ends the process before any command value is verified.
    parseOptions(parser, baseOptions());
    if (has("help")) {
        showHelp(parser, argc > 0 ? argv[0] : nullptr);
        // A Windows console needs an Enter key posted to show its prompt again; a terminal here does not.
        std::exit(0);
    }
    parseCommands(parser, baseCommands());
    parseOptions(parser, clientOptions());
    parseCommands(parser, clientCommands());
}

bool ClientArgs::needToShowMainWindows() const {
    return has("show");
}
bool ClientArgs::needToShowWgStats() const {
    return has("show-wg-stats");
}
bool ClientArgs::needToPrintDeviceVpnConfig() const {
    return has("print-devicevpn-config");
}
bool ClientArgs::needToSetJsonConfig() const {
    return has("set-json-config");
}
bool ClientArgs::needToResetJsonConfig() const {
    return has("reset-json-config");
}
bool ClientArgs::needToPrintJsonConfig() const {
    return has("print-json-config");
}
bool ClientArgs::needToCollectDiagnostics() const {
    return has("collect");
}
bool ClientArgs::needToSet3faToAutoMode() const {
    return has("reset-to-auto-mode");
}
bool ClientArgs::needToGet3faCsr() const {
    return has("get-csr");
}
bool ClientArgs::needToSet3faCert() const {
    return has("set-cert");
}

std::string ClientArgs::getJsonConfigFilename() const {
    return valueOf("set-json-config");
}
std::string ClientArgs::getCollectDiagnosticsDir() const {
    return valueOf("collect");
}

std::string ClientArgs::get3faNewDn() const {
    return valueOrEmpty("set-dn");
}
std::string ClientArgs::get3faCsrOutPath() const {
    return valueOrEmpty("get-csr");
}
std::string ClientArgs::get3faCertInputPath() const {
    return valueOrEmpty("set-cert");
}
std::string ClientArgs::get3faKeyInputPath() const {
    return valueOrEmpty("set-key");
}

QJsonObject ClientArgs::getDeviceVpnConfigJson() const {
    QJsonObject config;
    // With no arguments at all the object is empty; otherwise it holds only the keys given, e.g.
    // just enabled: true for --set-enable-devicevpn True.
    if (m_args.empty()) {
        return config;
    }
    if (has("set-devicevpn-host")) {
        config["host"] = QString::fromLocal8Bit(valueOf("set-devicevpn-host"));
    }
    if (has("set-enable-devicevpn")) {
        config["enabled"] = StringHelper::caseInsensitiveCompare(valueOf("set-enable-devicevpn"), "true") == 0;
    }
    return config;
}

void ClientArgs::checkDeprecatedData() const {
    // Either deprecated option ends the process with code 1 after the refusal has been reported.
    if (has("reset-devicevpn-cert-path") || has("set-devicevpn-cert-path")) {
        reportRefusal("Installing an independent certificate for DeviceVPN is no longer supported. See the "
                      "documentation.");
        std::exit(1);
    }
}
