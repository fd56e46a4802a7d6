#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

// The emulated terminal-services sessions: a table under the state directory and a notification channel on
// which every change is posted as (event, session id).
namespace platform::sessions {

// The connection states, numbered as the terminal services number them.
enum class State : int {
    Active = 0,
    Connected = 1,
    ConnectQuery = 2,
    Shadow = 3,
    Disconnected = 4,
    Idle = 5,
    Listen = 6,
    Reset = 7,
    Down = 8,
    Init = 9,
};

// "WTSActive", "WTSConnected", ... as the table stores them.
std::string_view stateName(State state);
std::optional<State> stateFromName(std::string_view name);

struct Session {
    uint32_t id = 0;
    State state = State::Active;
    std::string user; // empty: nobody has logged on
    std::string domain;
    bool remote = false;
    std::optional<uid_t> uid; // the Unix account the session's programs run as
    // The user's environment in the Windows block layout: "NAME=value" entries, each ended by a NUL, and a
    // final NUL. Empty means no variables.
    std::string environment;
};

// Builds an environment block from its entries.
std::string makeEnvironmentBlock(const std::vector<std::string>& entries);
// The entries of an environment block (an empty entry ends it).
std::vector<std::string> environmentEntries(std::string_view block);

// <state>/sessions/sessions.ini, one section per session id, in enumeration order.
std::string tableFile();

// The sessions in table order; none with the last error set when the table cannot be read.
std::optional<std::vector<Session>> enumerate();

// One session; none with the last error set (87 for an unknown session id).
std::optional<Session> find(uint32_t id);

// Adds the session (at the end) or replaces the one with its id in place. Written by root, a session with a
// uid gets that user's hive folder in the emulated registry. false with the last error set on failure.
bool upsert(const Session& session);
bool remove(uint32_t id);

// Which session a process of the uid is in: the one answer for a program about itself and for the service about
// its peer, so that both always agree. The session the process claims ($TAVRO_SESSION_ID) counts when it is the
// uid's (any claim of root's: root may act in every session); else the first session of the table whose uid it
// is; else 0, the services' session, as for an account that has no logon (a plain user without a session record,
// or a table that cannot be read).
uint32_t sessionIdOf(uid_t uid, std::optional<uint32_t> claimed);

// The calling process's session by that rule: its effective uid and its $TAVRO_SESSION_ID.
uint32_t currentSessionId();

// The session of a user: the first session of the table whose uid it is, else 0 for root. none with the last
// error 1168 for a user without a session.
std::optional<uint32_t> sessionIdOfUid(uid_t uid);

// The session of the calling process's token: $TAVRO_SESSION_ID when set, else the session of a non-root user who
// has one, else 0: root shells and accounts without a logon are in the services' session, as service accounts
// are on Windows.
std::optional<uint32_t> tokenSessionId();

// Another process's session by the same rule, from its uid and the $TAVRO_SESSION_ID of its environment.
uint32_t sessionIdOfProcess(pid_t pid, uid_t uid);

// The session-change events, numbered as the terminal services number them.
enum class Event : uint32_t {
    ConsoleConnect = 1,
    ConsoleDisconnect = 2,
    RemoteConnect = 3,
    RemoteDisconnect = 4,
    SessionLogon = 5,
    SessionLogoff = 6,
    SessionLock = 7,
    SessionUnlock = 8,
    SessionRemoteControl = 9,
    SessionCreate = 10,
    SessionTerminate = 11,
};

struct Notification {
    uint32_t event = 0;
    uint32_t sessionId = 0;
};

// Delivers (event, session id) to every listener registered under the state directory. Listeners that have
// gone away are cleaned up. false with the last error set when the channel cannot be reached at all.
bool post(uint32_t event, uint32_t sessionId);

// A subscription to the notification channel: a datagram socket under <state>/sessions/notify whose
// descriptor becomes readable when a notification arrives. RAII; removes its socket file.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // The next pending notification without blocking; none when there is none.
    std::optional<Notification> read();

private:
    int m_fd = -1;
    std::string m_path;
};

} // namespace platform::sessions
