/*
 * Keeps the emulated sessions as sections of one ini-style table, one section per session id, and
 * decides which session a process belongs to. enumerate parses the whole table, and find,
 * sessionIdOf and tokenSessionId scan its result, while upsert and remove rewrite it through
 * updateTable. A process's claimed session comes from TAVRO_SESSION_ID, read from its own
 * environment or, for a peer, from /proc/<pid>/environ. Notifications travel as datagrams of two
 * uint32 values: post sends one to every socket file in the notify folder, and each Listener binds
 * one such file and reads without blocking.
 */
#include "platform/Sessions.h"

#include "platform/Accounts.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/StateDir.h"
#include "platform/TableFile.h"

#include <QString>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::sessions {

namespace {

// Indexed by State's numeric value, so entry i names State i; this order must match the enum.
constexpr std::array<std::string_view, 10> stateNames = {
    "WTSActive", "WTSConnected", "WTSConnectQuery", "WTSShadow", "WTSDisconnected",
    "WTSIdle",   "WTSListen",    "WTSReset",        "WTSDown",   "WTSInit",
};

// Accepts 1 to 10 ASCII digits whose value fits 32 bits. "4294967295" passes, while "4294967296",
// "-1" and "+1" fail. With at most 10 digits, the 64-bit accumulator cannot overflow.
std::optional<uint32_t> parseId(std::string_view text) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The section name is the session id, and a missing state counts as WTSActive. An unknown state
// name or a non-numeric section name makes the section invalid.
std::optional<Session> fromSection(const TableSection& section) {
    const auto id = parseId(section.name);
    const auto state = stateFromName(section.value("state", "WTSActive"));
    if (!id || !state) {
        return std::nullopt;
    }
    Session session;
    session.id = *id;
    session.state = *state;
    session.user = section.value("user");
    session.domain = section.value("domain");
    // remote is true only for "1" or "true"; anything else, such as "yes", is false.
    session.remote = section.value("remote") == "1" || section.value("remote") == "true";
    // A uid that is absent or not plain decimal leaves the session without a uid.
    if (const auto uid = parseId(section.value("uid"))) {
        session.uid = static_cast<uid_t>(*uid);
    }
    session.environment = section.value("environment");
    return session;
}

// uid is written only when present, so fromSection reads it back as absent.
TableSection toSection(const Session& session) {
    TableSection section{std::to_string(session.id), {}};
    section.set("state", stateName(session.state));
    section.set("user", session.user);
    section.set("domain", session.domain);
    section.set("remote", session.remote ? "1" : "0");
    if (session.uid) {
        section.set("uid", std::to_string(*session.uid));
    }
    section.set("environment", session.environment);
    return section;
}

std::filesystem::path notifyDirectory() {
    return stateDirectory() / "sessions" / "notify";
}

// Only the first TAVRO_SESSION_ID= entry counts. If its value is not a valid id, the result is
// none, even when a later entry holds a valid one.
std::optional<uint32_t> environmentSessionId(std::string_view environ) {
    constexpr std::string_view key = "TAVRO_SESSION_ID=";
    for (const auto& entry : environmentEntries(environ)) {
        if (entry.rfind(key, 0) == 0) {
            return parseId(std::string_view(entry).substr(key.size()));
        }
    }
    return std::nullopt;
}

// An unreadable table is treated like one with no match. Root without a session record is in
// session 0, and any other uid without one fails with NotFound.
std::optional<uint32_t> sessionOfUid(uid_t uid) {
    if (const auto all = enumerate()) {
        for (const auto& session : *all) {
            if (session.uid == uid) {
                return session.id;
            }
        }
    }
    if (uid == 0) {
        return 0;
    }
    setLastError(win32::NotFound);
    return std::nullopt;
}

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy copies at most sizeof sun_path minus one bytes into a zeroed struct, so the path
    // stays NUL-terminated; longer paths are cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

} // namespace

std::string_view stateName(State state) {
    const auto index = static_cast<size_t>(state);
    // Values outside 0..9 give "WTSUnknown", which stateFromName does not accept back.
    return index < stateNames.size() ? stateNames[index] : std::string_view("WTSUnknown");
}

std::optional<State> stateFromName(std::string_view name) {
    for (size_t i = 0; i < stateNames.size(); ++i) {
        if (stateNames[i] == name) {
            return static_cast<State>(i);
        }
    }
    return std::nullopt;
}

// Each entry ends with a NUL, and one more NUL ends the block. For example, {"A=1","B=2"} gives
// "A=1\0B=2\0\0", and an empty list gives a single NUL.
std::string makeEnvironmentBlock(const std::vector<std::string>& entries) {
    std::string block;
    for (const auto& entry : entries) {
        block += entry;
        block += '\0';
    }
    block += '\0';
    return block;
}

// Splits at NULs until an empty entry or the end of the view, so "A=1\0B=2\0\0" gives two entries.
// A last entry without a trailing NUL is still kept.
std::vector<std::string> environmentEntries(std::string_view block) {
    std::vector<std::string> entries;
    while (!block.empty()) {
        const size_t end = block.find('\0');
        const std::string_view entry = block.substr(0, end);
        if (entry.empty()) {
            break;
        }
        entries.emplace_back(entry);
        if (end == std::string_view::npos) {
            break;
        }
        block.remove_prefix(end + 1);
    }
    return entries;
}

std::string tableFile() {
    return (stateDirectory() / "sessions" / "sessions.ini").string();
}

std::optional<std::vector<Session>> enumerate() {
    const auto table = readTable(tableFile());
    if (!table) {
        return std::nullopt;
    }
    std::vector<Session> sessions;
    for (const auto& section : *table) {
        auto session = fromSection(section);
        // One malformed section fails the whole enumeration with InvalidData rather than being
        // skipped.
        if (!session) {
            setLastError(win32::InvalidData);
            return std::nullopt;
        }
        sessions.push_back(std::move(*session));
    }
    return sessions;
}

std::optional<Session> find(uint32_t id) {
    const auto all = enumerate();
    if (!all) {
        return std::nullopt;
    }
    for (const auto& session : *all) {
        if (session.id == id) {
            return session;
        }
    }
    // An id not in the table fails with InvalidParameter. An unreadable table instead keeps the
    // error from enumerate.
    setLastError(win32::InvalidParameter);
    return std::nullopt;
}

bool upsert(const Session& session) {
    const bool written = updateTable(tableFile(), [&session](Table& table) {
        const std::string name = std::to_string(session.id);
        // The first section named with the id is replaced in place, so table order is kept; a new
        // id is appended.
        for (auto& section : table) {
            if (section.name == name) {
                section = toSection(session);
                return;
            }
        }
        table.push_back(toSection(session));
    });
    // The hive is provided only after a successful write, and only for a non-root uid that is a
    // known account while this process runs with effective uid 0. Its outcome does not change the
    // result.
    if (written && session.uid && *session.uid != 0 && ::geteuid() == 0 && accounts::isAccount(*session.uid)) {
        // As a first logon creates the user's profile: the user's hive folder, owned by the user; a uid that is no
        // account of this machine is given none.
        provideUserHive(*session.uid);
    }
    return written;
}

bool remove(uint32_t id) {
    return updateTable(tableFile(), [id](Table& table) {
        const std::string name = std::to_string(id);
        // Every section with that id is erased. An absent id still rewrites the table and succeeds
        // if the write does.
        std::erase_if(table, [&name](const TableSection& s) { return s.name == name; });
    });
}

uint32_t sessionIdOf(uid_t uid, std::optional<uint32_t> claimed) {
    // Root's claim is taken without reading the table.
    if (claimed && uid == 0) {
        return *claimed;
    }
    const auto all = enumerate();
    if (!all) {
        return 0;
    }
    // Other claims count only when the table has that session for this uid. For example, uid 1000
    // claiming 3 while session 3 belongs to uid 1001 falls through to uid 1000's first session,
    // then to 0.
    if (claimed) {
        for (const auto& session : *all) {
            if (session.id == *claimed && session.uid == uid) {
                return *claimed;
            }
        }
    }
    for (const auto& session : *all) {
        if (session.uid == uid) {
            return session.id;
        }
    }
    return 0;
}

uint32_t currentSessionId() {
    std::optional<uint32_t> claimed;
    // An empty or malformed variable counts as no claim.
    if (const char* value = std::getenv("TAVRO_SESSION_ID"); value != nullptr && *value != '\0') {
        claimed = parseId(value);
    }
    return sessionIdOf(::geteuid(), claimed);
}

std::optional<uint32_t> sessionIdOfUid(uid_t uid) {
    return sessionOfUid(uid);
}

std::optional<uint32_t> tokenSessionId() {
    // Unlike currentSessionId, a valid TAVRO_SESSION_ID is taken without checking its owner, and
    // the real uid is used rather than the effective one.
    if (const char* value = std::getenv("TAVRO_SESSION_ID"); value != nullptr && *value != '\0') {
        if (const auto id = parseId(value)) {
            return id;
        }
    }
    if (::getuid() != 0) {
        if (const auto all = enumerate()) {
            for (const auto& session : *all) {
                if (session.uid == ::getuid()) {
                    return session.id;
                }
            }
        }
    }
    return 0;
}

uint32_t sessionIdOfProcess(pid_t pid, uid_t uid) {
    // The peer chose its environment (up to megabytes): read a bounded head; a claim past it counts as none.
    constexpr std::streamsize maxEnvironment = 256 * 1024;
    // If the process is gone or its environ cannot be read, gcount is 0, the environment is empty,
    // and only the uid decides.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string environ(maxEnvironment, '\0');
    in.read(environ.data(), maxEnvironment);
    environ.resize(static_cast<size_t>(in.gcount()));
    return sessionIdOf(uid, environmentSessionId(environ));
}

bool post(uint32_t event, uint32_t sessionId) {
    const auto dir = notifyDirectory();
    std::error_code ec;
    // Without a notify folder no Listener exists, so posting succeeds without sending anything.
    if (!std::filesystem::exists(dir, ec)) {
        return true; // nobody listens
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    const std::array<uint32_t, 2> message = {event, sessionId};
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto path = entry.path().string();
        const auto address = socketAddress(path);
        // MSG_DONTWAIT keeps a listener with a full queue from blocking the poster; that send just
        // fails for it.
        const ssize_t sent = ::sendto(fd, message.data(), sizeof message, MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // ECONNREFUSED means no socket is bound behind the file, so the stale file is deleted.
        // Other send errors are ignored, and the result stays true.
        if (sent < 0 && errno == ECONNREFUSED) {
            ::unlink(path.c_str()); // its listener is gone
        }
    }
    ::close(fd);
    return true;
}

// Creates the notify folders if needed and binds a file named <pid>-<counter>.sock. The
// process-wide counter keeps two Listeners of one process apart. Any failure leaves m_fd at -1, so
// valid() is false.
Listener::Listener() {
    const auto dir = notifyDirectory();
    if (!ensureDirectory(dir.parent_path(), 0755) || !ensureDirectory(dir, 0755)) {
        return;
    }
    static std::atomic<unsigned> counter{0};
    m_path = (dir / (std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock")).string();
    const auto address = socketAddress(m_path);
    // A path too long for sun_path with its NUL would have been cut by socketAddress, so it is
    // rejected before a socket is made.
    if (m_path.size() >= sizeof address.sun_path) {
        setLastError(win32::InvalidParameter);
        return;
    }
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) {
        setLastErrorFromErrno(errno);
        return;
    }
    ::unlink(m_path.c_str());
    // The unlink just before clears a leftover file at this path, which would otherwise make bind
    // fail.
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        setLastErrorFromErrno(errno);
        ::close(m_fd);
        m_fd = -1;
    }
}

// The socket file is unlinked only when m_fd is valid, which is the only case in which this
// Listener bound it.
Listener::~Listener() {
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
}

std::optional<Notification> Listener::read() {
    std::array<uint32_t, 2> message{};
    if (m_fd < 0) {
        return std::nullopt;
    }
    const ssize_t n = ::recv(m_fd, message.data(), sizeof message, MSG_DONTWAIT);
    // With nothing queued, recv returns -1 and the result is none. A datagram shorter than the two
    // values is consumed and dropped.
    if (n != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    return Notification{message[0], message[1]};
}

} // namespace platform::sessions
