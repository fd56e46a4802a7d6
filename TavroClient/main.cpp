#include "AgentTranslator.h"
#include "ApplicationLock.h"
#include "Cli/BaseArgs.h"
#include "Cli/ClientExit.h"
#include "ErrorCodes.h"
#include "Exception.h"
#include "ExceptionSafeQApplication.h"
#include "Ipc/LocalSocketName.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Ipc/TLocalSocket.h"
#include "Logger.h"
#include "gui/TMainWnd.h"
#include "platform/Console.h"
#include "platform/Registry.h"

#include <QLocale>
#include <QMetaType>
#include <QSettings>
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

TAVRO_UNIT_LOGGER(logger);

int qMain(int argc, char** argv);

namespace {

// How long a second instance waits for the running one to accept its connection, and then to take the message.
constexpr int instanceConnectTimeoutMs = 30000;
constexpr int instanceWriteTimeoutMs = 30000;

// The C library's name of the locale every system here has, taken when the environment names one that is not
// generated: the client must still start.
constexpr const char* fallbackLocale = "C.UTF-8";

// Tells the running instance to show its window; this instance ends either way.
int signalRunningInstance(const std::exception& lockError) {
    std::cerr << lockError.what() << '\n';
    std::cerr.flush();
    TLocalSocket socket;
    socket.connectToServer(LocalSocketName::clientInstance, QIODevice::ReadWrite);
    if (socket.waitForConnected(instanceConnectTimeoutMs)) {
        socket.sendMessage({{MessageKeys::type, static_cast<int>(MessageType::Undefined)}});
        socket.waitForBytesWritten(instanceWriteTimeoutMs);
        socket.disconnectFromServer();
    }
    return 1;
}

void attachConsole() {
    if (!platform::console::attachParentConsole()) {
        logger->warn("Console is not attached, it's not critical if application is running in gui mode");
    }
}

void setConsoleCodePage() {
    if (!platform::console::setOutputCodePage(platform::console::ansiCodePage())) {
        logger->warn("Failed to set console output CP to ACP. Error code: {}", WindowsErrorCode());
    }
}

void setLocaleFromEnvironment() {
    if (std::setlocale(LC_ALL, "") == nullptr) {
        logger->warn("Failed to set locale from the environment, using {}", fallbackLocale);
        if (std::setlocale(LC_ALL, fallbackLocale) == nullptr) {
            throw tavro::Exception("Failed to set locale");
        }
    }
    if (platform::console::ansiCodePage() != platform::console::utf8CodePage) {
        logger->error("ACP is not UTF-8. ACP is {}. Please enable UTF-8 support or use Windows that supports UTF-8: "
                      "Windows Version 1903 (May 2019 Update) or above",
                      platform::console::ansiCodePageName());
    }
}

// Commands must work over ssh: without a display the window system is the offscreen one.
void chooseOffscreenWithoutDisplay() {
    const auto unset = [](const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr || *value == '\0';
    };
    if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

// What the command line changes of the client's own log settings.
struct LogSettingsChange {
    std::optional<bool> logToFile;
    std::optional<LogLevel> level;
    bool any() const { return logToFile.has_value() || level.has_value(); }
};

// Applies the command line's log settings to this run; what they change is stored by its end.
LogSettingsChange applyLogSettings(const TMainWnd& window) {
    const ClientArgs& args = *ClientArgs::getInstance();
    LogSettingsChange change;
    if (args.needToEnableLogToFile()) {
        const bool enabled = args.getEnableLogToFile();
        if (enabled != window.getLogToFile()) {
            change.logToFile = enabled;
            logger->debug("File logging is updated: {}", enabled ? "enabled" : "disabled");
        }
    }
    if (change.logToFile.value_or(window.getLogToFile())) {
        tavro_logger::enableLogToFile();
    }
    if (args.needToResetLogLevel()) {
        tavro_logger::resetLogLevel();
        change.level = LogLevel::info;
    } else if (args.needToSetLogLevel()) {
        tavro_logger::setLogLevel(args.getLogLevel());
        change.level = args.getLogLevel();
    } else {
        tavro_logger::setLogLevel(window.getLogLevel());
    }
    return change;
}

// What a command line's run keeps of the client's own settings is stored once, by the end of the run: the store's
// first start, put off while the service could still turn the run away, and the command line's change. A new
// account's registry hive, which the service makes at the account's next connection, is there once the service has
// answered. When the change is still not stored, the run says so and fails; a first start that is not is made again
// by the next run.
int keepSettings(TMainWnd& window, const LogSettingsChange& change, int code) {
    const bool firstStart = window.finishFirstLaunching();
    if (!firstStart && !change.any()) {
        return code;
    }
    const auto saved = window.storeLogSettings(change.logToFile, change.level);
    if (saved == platform::SettingsSaved::Saved || !change.any()) {
        return code;
    }
    const std::string why = saved == platform::SettingsSaved::FolderNotMadeYet
                                ? "this account's registry hive does not exist yet: the service makes it at the "
                                  "account's next connection to it"
                                : "the client settings cannot be written";
    // Said once, where standard error goes: the console shows the logged line, else the program names itself.
    const std::string text = "The client's log settings are not kept: " + why;
    tavro_logger::reportFatalWithoutConsole(text);
    logger->error("{}", text);
    return code != 0 ? code : 1;
}

// "client_running" in the user's settings while the window exists; false again on every way out.
class RunningFlag {
public:
    RunningFlag()
        : m_settings(platform::openSettings(QSettings::UserScope, QStringLiteral("Tavro"), QStringLiteral("Agent"))) {
        set(true);
    }
    ~RunningFlag() { set(false); }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

private:
    void set(bool value) {
        m_settings->setValue(QStringLiteral("client_running"), value);
        m_settings->sync();
    }
    std::unique_ptr<QSettings> m_settings;
};

// From the locale to the end of the event loop; every exception goes to qMain's handlers. Objects go in the
// reverse order of their making: the window, "client_running", the translator, the application, the lock.
int run(int& argc, char** argv) {
    setLocaleFromEnvironment();
    std::optional<ApplicationLock> lock;
    try {
        lock.emplace();
    } catch (const std::runtime_error& e) {
        return signalRunningInstance(e);
    }
    chooseOffscreenWithoutDisplay();
    ExceptionSafeQApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Agent"));
    QApplication::setQuitOnLastWindowClosed(false);
    const std::string locale = QLocale::system().name().toLocal8Bit().toStdString();
    const std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(locale));
    AgentTranslator::installTranslator(app, translator.get());
    // Qt's own dialogs (the folder chooser among them) speak the same language when the system has their catalogue.
    const std::unique_ptr<QTranslator> qtTranslator(AgentTranslator::getQtTranslator(locale));
    AgentTranslator::installTranslator(app, qtTranslator.get());

    const RunningFlag running;
    TMainWnd window;
    const LogSettingsChange change = applyLogSettings(window);
    // The first connection is made while the window is built: a command-line error found there asked for the end
    // before the event loop runs, which would never see it.
    const auto early = ClientExit::requestedCode();
    const int code = early ? *early : app.execute();
    // A run the service turned away carried nothing out: the settings stay as they were.
    if (window.serviceConnection()->refused()) {
        return code;
    }
    return keepSettings(window, change, code);
}

// Up to the handlers of the run; nothing is logged yet, so a failure (a program file name the logger refuses)
// goes to stderr.
bool prepare(int argc, char** argv) {
    try {
        tavro_logger::setProgramName(argv[0]);
        attachConsole();
        setConsoleCodePage();
        BaseArgs* args = ClientArgs::getInstance();
        args->parseArgs(argc, argv);
        tavro_logger::setLogToStdErr(args->needToLogToStdErr());
        ClientArgs::getInstance()->checkDeprecatedData();
        qRegisterMetaType<std::string>("std::string");
        if (args->needToSetLogLevel()) {
            tavro_logger::setLogLevel(args->getLogLevel());
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Unknown error while starting" << std::endl;
    }
    return false;
}

} // namespace

int qMain(int argc, char** argv) {
    if (!prepare(argc, argv)) {
        return 1;
    }
    try {
        return run(argc, argv);
    } catch (const tavro::Exception& e) {
        tavro_logger::reportFatalWithoutConsole(e.what());
        logger->critical("Unhandled exception: {}\nStack trace:\n{}", e.what(), e.stackTrace);
        logger->critical("Fatal error");
    } catch (const std::exception& e) {
        tavro_logger::reportFatalWithoutConsole(e.what());
        logger->critical("Unhandled exception in app: {}", e.what());
        logger->critical("Fatal error");
    } catch (...) {
        tavro_logger::reportFatalWithoutConsole("unknown error");
        logger->critical("Unhandled unknown exception in app");
        logger->critical("Fatal error");
    }
    return 1;
}

int main(int argc, char** argv) {
    return qMain(argc, argv);
}
