/*
 * Implements each tavro-state command as one call into the platform state layer or a helper, which
 * reads or writes the emulated state and turns the outcome into the exit code. run picks the
 * command from the first argument, and the small helpers arg, number, check and fail turn bad
 * input or a failed write into an exception that main reports. Most commands finish in one pass,
 * but track-logons runs the Qt event loop until enough events have arrived, and connect blocks on
 * its socket. Results go to standard output one item per line, so scripts can read them back.
 */
#include "TavroStateCommands.h"

#include "Logger.h"
#include "OsSpecific.h"
#include "ProfileInfo.h"
#include "ProfileSettings.h"
#include "ProgramSide.h"
#include "SrvResolver/DnsSrv.h"
#include "Windows/LogonTracker.h"
#include "Windows/RegistryHelper.h"
#include "Windows/WinApiHelpers.h"
#include "platform/Accounts.h"
#include "platform/FirewallStore.h"
#include "platform/InstalledUpdates.h"
#include "platform/Machine.h"
#include "platform/Registry.h"
#include "platform/ServiceRecords.h"
#include "platform/Sessions.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The tool plays the client in the local-socket peer check.
const ProgramSide thisProgramSide = ProgramSide::Client;

TAVRO_UNIT_LOGGER(logger);

namespace tavrostate {

namespace {

namespace sessions = platform::sessions;

// Printed to stdout with exit code 0 for "help" and for an empty command line; any unknown command
// prints it to stderr with exit code 2.
constexpr const char* usage = R"(usage: tavro-state <command> ...
  session set <id> [state=WTSActive] [user=U] [domain=D] [uid=N] [remote=0|1] [env=NAME=value]...
  session remove <id>
  session list
  post <event> <session id>           logon <session id>           logoff <session id>
  account add <sid> <user> <domain> [uid]
  domain join <dns name>              domain add <netbios name> <dns name>
  service set <name> pid=<pid> [state=4] [account=LocalSystem] [open_error=5|6]
  firewall set [current=<mask>] [enabled=<mask>] [version=<a.b.c.d>]
                                      profile masks: 1 domain, 2 private, 4 public
  updates set [<KB id>...]            the installed updates, in install order
  reg set <path> <name> string|dword|qword|hex <value>
  reg get <path> <name>
  profiles save <login> <host> <password>    keep a password profile in this user's profile store
  profiles check <login> <host> <password>   "same" when the stored profile's password is that one, else "differs"
  log-to-file <text>                  log the text to this program's log file (named after the program) and
                                      print the file's path
  srv-hosts <host>                    gateway hosts for a configured address, one per line
  launch <program> <argument>         start a program as the active session's user
  peer-check <socket path>            connect and check the server as the client does ("true"/"false")
  connect <socket path> [seconds]     connect and stay connected until the peer closes or time runs out
  track-logons <count>                report logons and logoffs until <count> were seen
  whoami                              this process's SID and session id
)";

// Every command error goes through here, so main prints the text after "tavro-state: " and exits
// with code 2.
[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// Arguments count from the command word itself, so in "session set 7" index 1 is "set" and index 2
// is "7"; a missing index throws instead of returning an empty string.
std::string arg(const QStringList& a, int i) {
    if (i >= a.size()) {
        fail("missing argument (see tavro-state help)");
    }
    return a[i].toStdString();
}

// Base 0 lets the text pick its radix: "0x1F" gives 31, "017" gives 15 and "17" gives 17.
unsigned long number(const std::string& text) {
    try {
        size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 0);
        // The whole text must be used, so "12abc" is rejected even though stoul would read 12 from
        // it. Empty text makes stoul throw, which is caught and rejected the same way.
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    fail("not a number");
}

// Turns a false result from a state write into an exception whose message holds the step's name
// and the current WindowsErrorCode.
void check(bool ok, const char* what) {
    if (!ok) {
        throw tavro::Exception("{} failed. {}", what, WindowsErrorCode());
    }
}

// "list" needs no id, but every other verb reads the id at index 2 before the verb is checked, so
// an unknown verb with no id reports a missing argument.
int sessionCommand(const QStringList& a) {
    const std::string verb = arg(a, 1);
    if (verb == "list") {
        const auto all = sessions::enumerate();
        check(all.has_value(), "Reading the sessions");
        for (const auto& s : *all) {
            // Prints one line per session, with "-" in place of the uid when the session has none.
            std::printf("%u %s user=%s domain=%s remote=%d uid=%s\n", s.id,
                        std::string(sessions::stateName(s.state)).c_str(), s.user.c_str(), s.domain.c_str(),
                        s.remote ? 1 : 0, s.uid ? std::to_string(*s.uid).c_str() : "-");
        }
        return 0;
    }
    const auto id = static_cast<uint32_t>(number(arg(a, 2)));
    if (verb == "remove") {
        check(sessions::remove(id), "Removing the session");
        return 0;
    }
    if (verb != "set") {
        fail("unknown session command");
    }
    // Values not given on the command line keep the defaults of sessions::Session, so a "set"
    // writes the whole record and does not merge with what is stored.
    sessions::Session session;
    session.id = id;
    std::vector<std::string> env;
    for (int i = 3; i < a.size(); ++i) {
        const std::string item = a[i].toStdString();
        // The split is at the first '=', so "env=LANG=C" gives key "env" and value "LANG=C", and
        // the value may contain further '=' signs.
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            fail("session values are key=value");
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key == "state") {
            const auto state = sessions::stateFromName(value);
            if (!state) {
                fail("unknown state");
            }
            session.state = *state;
        } else if (key == "user") {
            session.user = value;
        } else if (key == "domain") {
            session.domain = value;
        } else if (key == "uid") {
            session.uid = static_cast<uid_t>(number(value));
        } else if (key == "remote") {
            // Only the exact text "1" makes the session remote; "0", "yes" or "true" all leave it
            // local.
            session.remote = value == "1";
        } else if (key == "env") {
            env.push_back(value);
        } else {
            fail("unknown session value");
        }
    }
    // With no env= items the environment is written as an empty string rather than as an empty
    // block from makeEnvironmentBlock.
    session.environment = env.empty() ? std::string() : sessions::makeEnvironmentBlock(env);
    check(sessions::upsert(session), "Writing the session");
    return 0;
}

// The path and the name are read before the verb is checked, so both "get" and "set" need them.
int regCommand(const QStringList& a) {
    const std::string verb = arg(a, 1);
    const auto settings = platform::openRegistryPath(QString::fromStdString(arg(a, 2)));
    const QString name = QString::fromStdString(arg(a, 3));
    if (verb == "get") {
        // The name goes through registryValueName first, and the value is read under the name that
        // call returns.
        const QVariant value = settings->value(platform::registryValueName(*settings, name));
        // A missing value exits with code 1 and prints nothing, so a script can test for existence
        // by the exit code alone.
        if (!value.isValid()) {
            return 1;
        }
        // Byte arrays are printed as lowercase hex pairs separated by commas, so the bytes 0x01
        // 0xAB print as "01,ab"; every other type is printed as text.
        std::printf("%s\n", value.typeId() == QMetaType::QByteArray ? value.toByteArray().toHex(',').constData()
                                                                    : value.toString().toUtf8().constData());
        return 0;
    }
    if (verb != "set") {
        fail("unknown reg command");
    }
    const std::string type = arg(a, 4);
    const std::string text = arg(a, 5);
    QVariant value;
    if (type == "string") {
        value = QString::fromStdString(text);
    } else if (type == "dword") {
        // A dword is stored as an int, so "0xFFFFFFFF" parses as 4294967295 and is then narrowed
        // to the int value -1.
        value = static_cast<int>(number(text));
    } else if (type == "qword") {
        value = static_cast<qlonglong>(std::stoull(text, nullptr, 0));
    } else if (type == "hex") {
        value = QByteArray::fromHex(QByteArray::fromStdString(text));
    } else {
        fail("unknown value type");
    }
    settings->setValue(name, value);
    settings->sync();
    // The exit code is 0 only when sync() left the settings with no error.
    return settings->status() == QSettings::NoError ? 0 : 1;
}

// The client's profile store of this user ($USERPROFILE), as the client keeps it.
int profilesCommand(const QStringList& a) {
    // All four arguments are required, including the password for "check".
    const std::string verb = arg(a, 1);
    const std::string login = arg(a, 2);
    const std::string host = arg(a, 3);
    const std::string password = arg(a, 4);
    // These names must be set before ProfileSettings is built, so that the user-scope settings
    // land where the client keeps its own.
    QCoreApplication::setOrganizationName(QStringLiteral("Tavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Agent"));
    ProfileSettings store(TAVRO_PRODUCT_VERSION, QSettings::UserScope);
    LoadedProfiles loaded = store.getProfiles();
    ProfileInfo* found = nullptr;
    std::vector<ProfileInfoBase*> all;
    // If several profiles share the same login and host, the last match wins. Pointers in all stay
    // owned by loaded, which must live until saveProfiles returns.
    for (const auto& profile : loaded.profiles) {
        auto* info = dynamic_cast<ProfileInfo*>(profile.get());
        if (info != nullptr && info->login == login && info->host == host) {
            found = info;
        }
        all.push_back(profile.get());
    }
    if (verb == "check") {
        // A missing profile also counts as "differs", with exit code 1.
        const bool same = found != nullptr && found->password == password;
        std::printf("%s\n", same ? "same" : "differs");
        return same ? 0 : 1;
    }
    if (verb != "save") {
        fail("unknown profiles command");
    }
    // added owns the new profile until the end of the function, so it outlives saveProfiles; it is
    // built even when a match exists and is then simply dropped.
    auto added = std::make_unique<ProfileInfo>(login, host, false, password, true, false);
    if (found == nullptr) {
        found = added.get();
        all.push_back(found);
    }
    // Whether found or new, the profile ends up with this password and keepPassword set before the
    // whole list is saved back.
    found->password = password;
    found->keepPassword = true;
    store.saveProfiles(all);
    return 0;
}

int firewallCommand(const QStringList& a) {
    if (arg(a, 1) != "set") {
        fail("unknown firewall command");
    }
    platform::FirewallRuleStore store;
    if (store.load() != platform::hresult::Ok) {
        fail("the firewall store cannot be read");
    }
    // Each fact starts from what the store holds, so any key left out keeps its stored value. The
    // result of currentProfileTypes is ignored, so current stays 0 when it cannot be read.
    int32_t current = 0;
    store.currentProfileTypes(current);
    std::string version;
    if (store.productVersion(version) != platform::hresult::Ok) {
        version = "0.0.0.0";
    }
    int32_t enabled = 0;
    // Rebuilds the enabled mask from the three profile bits; with domain and public on and private
    // off, enabled is 1 | 4 = 5.
    for (int32_t profile : {1, 2, 4}) {
        bool on = false;
        store.firewallEnabled(profile, on);
        enabled |= on ? profile : 0;
    }
    for (int i = 2; i < a.size(); ++i) {
        const std::string item = a[i].toStdString();
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // An item without '=' gets an empty value. number rejects that for current or enabled,
        // while "version" on its own sets an empty version.
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "current") {
            current = static_cast<int32_t>(number(value));
        } else if (key == "enabled") {
            enabled = static_cast<int32_t>(number(value));
        } else if (key == "version") {
            version = value;
        } else {
            fail("unknown firewall value");
        }
    }
    // The stored rules are written back unchanged with the new current mask, and only then are the
    // enabled mask and version written. A failure in either step is reported the same way.
    if (store.save(current, store.rules()) != platform::hresult::Ok ||
        store.setFirewallFacts(enabled, version) != platform::hresult::Ok) {
        fail("the firewall store cannot be written");
    }
    return 0;
}

int updatesCommand(const QStringList& a) {
    if (arg(a, 1) != "set") {
        fail("unknown updates command");
    }
    std::vector<std::string> ids;
    // IDs are written in argument order. "updates set" with no IDs writes an empty list.
    for (int i = 2; i < a.size(); ++i) {
        ids.push_back(a[i].toStdString());
    }
    check(platform::updates::setInstalledHotfixes(ids), "Writing the installed updates");
    return 0;
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size minus one bytes are copied, so sun_path
    // always ends in a NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot connect to the socket");
    }
    return fd;
}

int trackLogons(int count) {
    auto* tracker = LogonTracker::getInstance();
    int seen = 0;
    // Logons and logoffs count together. A count of 0 or less still waits for the first event,
    // because seen reaches 1 before the comparison.
    auto done = [&seen, count]() {
        if (++seen >= count) {
            QCoreApplication::quit();
        }
    };
    // Each line is flushed at once so a script reading a pipe sees every event as it happens.
    QObject::connect(tracker, &LogonTracker::userLoggedIn, [&done](unsigned long id) {
        std::printf("userLoggedIn %lu\n", id);
        std::fflush(stdout);
        done();
    });
    QObject::connect(tracker, &LogonTracker::userLoggedOut,
                     [&done](const std::string& user, const std::string& domain) {
                         std::printf("userLoggedOut %s %s\n", domain.c_str(), user.c_str());
                         std::fflush(stdout);
                         done();
                     });
    // Printed only after both signals are connected, so a script can wait for "tracking" before it
    // posts any events.
    std::printf("tracking\n");
    std::fflush(stdout);
    // The lambdas hold done by reference, and done is only valid until this function returns,
    // which happens after the event loop has ended. The tracker singleton is destroyed only after
    // that.
    const int code = QCoreApplication::exec();
    LogonTracker::destroyInstance();
    return code;
}

} // namespace

int run(const QStringList& a) {
    // No arguments at all is treated as "help".
    const std::string command = a.isEmpty() ? "help" : a[0].toStdString();
    if (command == "session") {
        return sessionCommand(a);
    }
    if (command == "post" || command == "logon" || command == "logoff") {
        // "logon" always posts event 5 and "logoff" always posts 6, each with the session id at
        // index 1. "post" takes the event number at index 1 and the id at index 2.
        const uint32_t event = command == "logon"    ? 5
                               : command == "logoff" ? 6
                                                     : static_cast<uint32_t>(number(arg(a, 1)));
        const auto id = static_cast<uint32_t>(number(arg(a, command == "post" ? 2 : 1)));
        check(sessions::post(event, id), "Posting the notification");
        return 0;
    }
    if (command == "account") {
        // All arguments are read before the verb, so a wrong verb still needs them and then fails
        // inside check as "Adding the account" with no other hint.
        platform::accounts::Account account{arg(a, 2), arg(a, 3), arg(a, 4), std::nullopt};
        if (a.size() > 5) {
            account.uid = static_cast<uid_t>(number(arg(a, 5)));
        }
        check(arg(a, 1) == "add" && platform::accounts::addAccount(account), "Adding the account");
        return 0;
    }
    if (command == "domain") {
        const std::string verb = arg(a, 1);
        // Any verb other than "join" or "add" gives false and fails inside check.
        check(verb == "join" ? platform::domain::setJoinedDomain(arg(a, 2))
                             : verb == "add" && platform::domain::addDomain(arg(a, 2), arg(a, 3)),
              "Writing the domain facts");
        return 0;
    }
    if (command == "service") {
        platform::services::ServiceRecord record;
        record.name = arg(a, 2);
        // A service written without a state= item is recorded as Running.
        record.state = platform::services::state::Running;
        for (int i = 3; i < a.size(); ++i) {
            const std::string item = a[i].toStdString();
            const auto eq = item.find('=');
            const std::string key = item.substr(0, eq);
            const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
            if (key == "pid") {
                record.processId = static_cast<uint32_t>(number(value));
            } else if (key == "state") {
                record.state = static_cast<uint32_t>(number(value));
            } else if (key == "account") {
                record.account = value;
            } else if (key == "open_error") {
                record.openError = static_cast<uint32_t>(number(value));
            } else {
                fail("unknown service value");
            }
        }
        check(arg(a, 1) == "set" && platform::services::write(record), "Writing the service record");
        return 0;
    }
    if (command == "reg") {
        return regCommand(a);
    }
    if (command == "profiles") {
        return profilesCommand(a);
    }
    if (command == "log-to-file") {
        // The program name must be set before file logging is enabled, because it decides the log
        // file's name; the path printed afterwards is that file.
        tavro_logger::setProgramName(QCoreApplication::applicationFilePath().toStdString());
        tavro_logger::enableLogToFile();
        logger->info("{}", arg(a, 1));
        std::printf("%s\n", tavro_logger::logFilePath().c_str());
        return 0;
    }
    if (command == "firewall") {
        return firewallCommand(a);
    }
    if (command == "updates") {
        return updatesCommand(a);
    }
    if (command == "srv-hosts") {
        for (const auto& host : DnsSrv::getHostsListFromDnsSrvHost(arg(a, 1))) {
            std::printf("%s\n", host.c_str());
        }
        return 0;
    }
    if (command == "launch") {
        const bool started = WinApiHelpers::launchWindowsProcessAsUser(arg(a, 1), arg(a, 2));
        std::printf("%s\n", started ? "started" : "not started");
        return started ? 0 : 1;
    }
    if (command == "peer-check") {
        const int fd = connectTo(arg(a, 1));
        // The socket is closed before printing. The exit code is 0 only when the peer check
        // passes.
        const bool admin = os_specific::socketPeerRunsAsAdminGroup(fd);
        ::close(fd);
        std::printf("%s\n", admin ? "true" : "false");
        return admin ? 0 : 1;
    }
    if (command == "connect") {
        const int fd = connectTo(arg(a, 1));
        // Waits 10 seconds by default. An explicit 0 makes alarm(0) set no alarm at all, so the
        // read waits until the peer closes.
        const int seconds = a.size() > 2 ? static_cast<int>(number(arg(a, 2))) : 10;
        std::printf("connected\n");
        std::fflush(stdout);
        char byte = 0;
        ::alarm(static_cast<unsigned>(seconds));
        // Returns as soon as the peer closes or sends a byte, giving exit code 0. If the alarm
        // fires first, SIGALRM's default action ends the process instead.
        [[maybe_unused]] const auto n = ::read(fd, &byte, 1);
        ::close(fd);
        return 0;
    }
    if (command == "track-logons") {
        return trackLogons(static_cast<int>(number(arg(a, 1))));
    }
    if (command == "whoami") {
        std::printf("%s %lu\n", RegistryHelper::instance()->getLoggedUserSid().c_str(),
                    RegistryHelper::instance()->getLoggedUserSessionId());
        return 0;
    }
    std::fputs(usage, command == "help" ? stdout : stderr);
    return command == "help" ? 0 : 2;
}

} // namespace tavrostate
