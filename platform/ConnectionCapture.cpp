#include "platform/ConnectionCapture.h"

#include "platform/LastError.h"
#include "platform/NamedMutex.h"
#include "platform/ServiceRecords.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnfnetlink/libnfnetlink.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// Queue numbers are per network namespace; each capture binds the first free one from here.
constexpr uint16_t firstQueueNumber = 0x7461;
constexpr int queueNumbersTried = 256;
// The first bytes of each queued packet: the IPv4 header and the ports.
constexpr uint32_t copiedBytes = 64;
// Room for a burst of new connections (10,000 in a quarter second is ordinary for a terminal server) while the
// receiving thread records them one by one; bounded, as the kernel keeps every held packet.
constexpr uint32_t queueLength = 16384;
constexpr int socketBufferBytes = 16 << 20;
// Events read and not yet received, at most: the held packets' connect events and the close events that any process
// of the machine can make as fast as it likes. Past it reading waits, the events wait in the sockets' buffers, and
// what overflows those is reported lost; room for a burst four times the queue's.
constexpr std::size_t maxPendingEvents = 4 * queueLength;
constexpr int shutdownPollMs = 1000;
// The kernel's drop counters are read at most this often: one report per interval, not one per packet.
constexpr auto counterInterval = std::chrono::seconds(1);

// This queue's drop counters in the calling thread's network namespace: packets refused because the queue was full,
// and because the receive buffer was.
std::optional<std::pair<uint64_t, uint64_t>> readDropCounters(uint16_t queueNumber) {
    std::ifstream in("/proc/thread-self/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        uint64_t number = 0;
        uint64_t portId = 0;
        uint64_t total = 0;
        uint64_t copyMode = 0;
        uint64_t copyRange = 0;
        uint64_t queueDropped = 0;
        uint64_t userDropped = 0;
        if (fields >> number >> portId >> total >> copyMode >> copyRange >> queueDropped >> userDropped &&
            number == queueNumber) {
            return std::make_pair(queueDropped, userDropped);
        }
    }
    return std::nullopt;
}

std::string firewallTool() {
    for (const char* path : {"/usr/sbin/iptables", "/sbin/iptables"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "iptables";
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Runs a program without a shell; its exit status (-1 when it could not run, errno kept) and its error output.
int runProgram(const std::vector<std::string>& arguments, std::string& errorOutput) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        errno = spawned;
        return -1;
    }
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (n > 0) {
            errorOutput.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    while (!errorOutput.empty() && errorOutput.back() == '\n') {
        errorOutput.pop_back();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int queueCallback(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) {
        return 0;
    }
    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    uint32_t uid = 0;
    std::optional<uid_t> owner;
    if (nfq_get_uid(data, &uid) != 0) {
        owner = static_cast<uid_t>(uid);
    }
    static_cast<ConnectionCapture*>(self)->onPacket(ntohl(header->packet_id), payload, length, owner);
    return 0;
}

int conntrackCallback(nf_conntrack_msg_type, nf_conntrack* conntrack, void* self) {
    if (nfct_get_attr_u8(conntrack, ATTR_ORIG_L3PROTO) != AF_INET) {
        return NFCT_CB_CONTINUE;
    }
    SocketEvent event;
    event.kind = SocketEvent::Kind::Close;
    event.protocol = nfct_get_attr_u8(conntrack, ATTR_ORIG_L4PROTO);
    if (event.protocol != IPPROTO_TCP && event.protocol != IPPROTO_UDP) {
        return NFCT_CB_CONTINUE;
    }
    event.localAddress = ntohl(nfct_get_attr_u32(conntrack, ATTR_ORIG_IPV4_SRC));
    event.remoteAddress = ntohl(nfct_get_attr_u32(conntrack, ATTR_ORIG_IPV4_DST));
    event.localPort = ntohs(nfct_get_attr_u16(conntrack, ATTR_ORIG_PORT_SRC));
    event.remotePort = ntohs(nfct_get_attr_u16(conntrack, ATTR_ORIG_PORT_DST));
    static_cast<ConnectionCapture*>(self)->onDestroy(event);
    return NFCT_CB_CONTINUE;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The driver is installed and started by its first user, under the installation mutex.
bool markDriverRunning() {
    NamedMutex mutex;
    if (!mutex.create(captureDriverMutex) || (!mutex.owned() && !mutex.wait())) {
        return false;
    }
    auto record = services::query(captureDriverService).value_or(services::ServiceRecord{});
    record.name = captureDriverService;
    if (record.state == services::state::Running) {
        return true;
    }
    record.state = services::state::Running;
    return services::write(record);
}

} // namespace

ConnectionCapture::~ConnectionCapture() {
    close();
}

bool ConnectionCapture::runFirewall(const std::string& arguments, bool reportFailure) {
    std::vector<std::string> argv = {firewallTool(), "-w", "-t", "mangle"};
    for (auto& word : split(arguments)) {
        argv.push_back(std::move(word));
    }
    std::string errorOutput;
    const int status = runProgram(argv, errorOutput);
    if (status == 0) {
        return true;
    }
    if (reportFailure) {
        if (status < 0) {
            setLastErrorFromErrno(errno);
            m_details = "iptables could not be run";
        } else {
            setLastError(win32::GenFailure);
            m_details = "iptables " + arguments + ": " + errorOutput;
        }
    }
    return false;
}

bool ConnectionCapture::addRules(const std::string& interfaceName) {
    // A chain of this name left by a process that died is taken over: its queue number is free again.
    if (!runFirewall("-N " + m_chain, false) && !runFirewall("-F " + m_chain)) {
        return false;
    }
    const std::string queue =
        " -m conntrack --ctstate NEW -j NFQUEUE --queue-num " + std::to_string(m_queueNumber) + " --queue-bypass";
    return runFirewall("-A " + m_chain + " -o " + interfaceName + " -p tcp" + queue) &&
           runFirewall("-A " + m_chain + " -o " + interfaceName + " -p udp" + queue) &&
           (runFirewall("-C OUTPUT -j " + m_chain, false) || runFirewall("-A OUTPUT -j " + m_chain));
}

bool ConnectionCapture::removeRules() {
    bool ok = true;
    uint32_t firstError = win32::Success;
    std::string firstDetails;
    const auto step = [&](const std::string& arguments) {
        if (!runFirewall(arguments) && ok) {
            ok = false;
            firstError = getLastError();
            firstDetails = m_details;
        }
    };
    while (runFirewall("-C OUTPUT -j " + m_chain, false)) {
        step("-D OUTPUT -j " + m_chain);
        if (!ok) {
            break;
        }
    }
    step("-F " + m_chain);
    step("-X " + m_chain);
    if (!ok) {
        setLastError(firstError);
        m_details = firstDetails;
    }
    return ok;
}

bool ConnectionCapture::open(const std::string& interfaceName) {
    close();
    m_details.clear();
    m_shutDown.store(false);
    m_holdPackets = true;
    const auto fail = [this](int error) {
        setLastErrorFromErrno(error);
        const uint32_t code = getLastError();
        close();
        setLastError(code);
        return false;
    };
    if (interfaceName.empty() || interfaceName.find_first_of(" \t\n") != std::string::npos) {
        setLastError(win32::InvalidParameter);
        return false;
    }
    if (!markDriverRunning()) {
        return false;
    }
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        return fail(errno);
    }
    m_handle = nfq_open();
    if (m_handle == nullptr) {
        return fail(errno);
    }
    // A queue bound by another socket answers "not permitted"; so does every queue for a caller without the
    // right, which then fails with that error after the last try.
    int bindError = EBUSY;
    for (int i = 0; i < queueNumbersTried && m_queue == nullptr; ++i) {
        m_queueNumber = static_cast<uint16_t>(firstQueueNumber + i);
        errno = 0;
        m_queue = nfq_create_queue(m_handle, m_queueNumber, &queueCallback, this);
        if (m_queue == nullptr) {
            bindError = errno == 0 ? EIO : errno;
            if (bindError != EPERM && bindError != EBUSY && bindError != EEXIST) {
                return fail(bindError);
            }
        }
    }
    if (m_queue == nullptr) {
        return fail(bindError);
    }
    if (nfq_set_mode(m_queue, NFQNL_COPY_PACKET, copiedBytes) < 0 ||
        // No fail-open: a first packet let through unqueued is never recorded, and its connection, confirmed
        // by conntrack, never queues again, so the tunnel drops it for life. A dropped first packet is counted
        // by the kernel and sent again (a SYN) as a new connection that is then recorded.
        nfq_set_queue_flags(m_queue, NFQA_CFG_F_UID_GID | NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_UID_GID) < 0 ||
        nfq_set_queue_maxlen(m_queue, queueLength) < 0) {
        return fail(errno == 0 ? EIO : errno);
    }
    nfnl_rcvbufsiz(nfq_nfnlh(m_handle), socketBufferBytes);
    if (!setNonBlocking(nfq_fd(m_handle))) {
        return fail(errno);
    }
    m_conntrack = nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_DESTROY);
    if (m_conntrack == nullptr) {
        return fail(errno);
    }
    nfnl_rcvbufsiz(nfct_nfnlh(m_conntrack), socketBufferBytes);
    if (nfct_callback_register(m_conntrack, NFCT_T_DESTROY, &conntrackCallback, this) < 0 ||
        !setNonBlocking(nfct_fd(m_conntrack))) {
        return fail(errno == 0 ? EIO : errno);
    }
    m_chain = "TAVRO_CAPTURE_" + std::to_string(m_queueNumber);
    m_drops = {};
    m_reportedDrops = {};
    m_nextCounterCheck = std::chrono::steady_clock::now() + counterInterval;
    if (!addRules(interfaceName)) {
        const uint32_t code = getLastError();
        const std::string details = m_details;
        close();
        setLastError(code);
        m_details = details;
        return false;
    }
    return true;
}

void ConnectionCapture::onPacket(uint32_t packetId, const uint8_t* payload, int length, std::optional<uid_t> uid) {
    const auto size = static_cast<std::size_t>(length < 0 ? 0 : length);
    const std::size_t headerLength = size >= 20 ? static_cast<std::size_t>(payload[0] & 0x0f) * 4 : 0;
    if (!m_holdPackets || size < 20 || payload[0] >> 4 != 4 || headerLength < 20 || headerLength + 4 > size) {
        accept(packetId);
        return;
    }
    Pending pending;
    pending.packetId = packetId;
    SocketEvent& event = pending.event;
    event.kind = SocketEvent::Kind::Connect;
    event.protocol = payload[9];
    const auto read32 = [&](std::size_t at) {
        return static_cast<uint32_t>(payload[at]) << 24 | static_cast<uint32_t>(payload[at + 1]) << 16 |
               static_cast<uint32_t>(payload[at + 2]) << 8 | payload[at + 3];
    };
    event.localAddress = read32(12);
    event.remoteAddress = read32(16);
    event.localPort = static_cast<uint16_t>(payload[headerLength] << 8 | payload[headerLength + 1]);
    event.remotePort = static_cast<uint16_t>(payload[headerLength + 2] << 8 | payload[headerLength + 3]);
    event.uid = uid;
    m_pending.push_back(pending);
}

void ConnectionCapture::onDestroy(const SocketEvent& event) {
    m_pending.push_back(Pending{event, std::nullopt});
}

void ConnectionCapture::accept(uint32_t packetId) {
    nfq_set_verdict(m_queue, packetId, NF_ACCEPT, 0, nullptr);
}

bool ConnectionCapture::drainConntrack(bool& eventsLost) {
    while (m_pending.size() < maxPendingEvents) {
        if (nfct_catch(m_conntrack) >= 0) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ENOBUFS) {
            eventsLost = true;
            continue;
        }
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool ConnectionCapture::readQueue(bool& eventsLost) {
    alignas(nlmsghdr) char buffer[8192];
    const int fd = nfq_fd(m_handle);
    while (m_pending.size() < maxPendingEvents) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n >= 0) {
            nfq_handle_packet(m_handle, buffer, static_cast<int>(n));
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ENOBUFS) {
            eventsLost = true;
            continue;
        }
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool ConnectionCapture::receive(SocketEvent& event) {
    if (!isOpen()) {
        setLastError(win32::InvalidHandle);
        return false;
    }
    if (m_heldPacket) {
        accept(*m_heldPacket);
        m_heldPacket.reset();
    }
    // Closes first: a connection that ended and a new one on the same 5-tuple must end up recorded. False, with the
    // last error set, when a read failed or events were lost.
    const auto readEvents = [this] {
        bool eventsLost = false;
        if (!drainConntrack(eventsLost)) {
            return false;
        }
        // A close still unread may belong to a connection older than a first packet in the queue: the queue waits.
        const bool closesRead = m_pending.size() < maxPendingEvents;
        if (closesRead && !readQueue(eventsLost)) {
            return false;
        }
        if (eventsLost) {
            m_details = "the capture's receive buffer overflowed";
            setLastError(captureEventsLost);
            return false;
        }
        return true;
    };
    for (;;) {
        if (m_shutDown.load()) {
            setLastError(captureShutDown);
            return false;
        }
        if (dropsRose()) {
            return false;
        }
        if (!m_pending.empty()) {
            // A burst waits here rather than in the socket's buffer, which would overflow while it is worked off.
            if (!readEvents()) {
                return false;
            }
            event = m_pending.front().event;
            m_heldPacket = m_pending.front().packetId;
            m_pending.pop_front();
            return true;
        }
        std::array<pollfd, 3> fds = {pollfd{m_wakeFd, POLLIN, 0}, pollfd{nfct_fd(m_conntrack), POLLIN, 0},
                                     pollfd{nfq_fd(m_handle), POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), shutdownPollMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            setLastErrorFromErrno(errno);
            return false;
        }
        if (ready == 0 || fds[0].revents != 0) {
            continue; // the flag decides
        }
        if (!readEvents()) {
            return false;
        }
    }
}

bool ConnectionCapture::dropsRose() {
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextCounterCheck) {
        return false;
    }
    m_nextCounterCheck = now + counterInterval;
    const auto counters = readDropCounters(m_queueNumber);
    if (!counters) {
        return false;
    }
    m_drops = {counters->first, counters->second};
    if (m_drops.queueFull == m_reportedDrops.queueFull && m_drops.bufferFull == m_reportedDrops.bufferFull) {
        return false;
    }
    std::ostringstream text;
    text << "the kernel dropped the first packets of "
         << (m_drops.queueFull - m_reportedDrops.queueFull) + (m_drops.bufferFull - m_reportedDrops.bufferFull)
         << " new connections (queue full: " << m_drops.queueFull - m_reportedDrops.queueFull
         << ", receive buffer full: " << m_drops.bufferFull - m_reportedDrops.bufferFull
         << "; since the capture began: " << m_drops.queueFull << " and " << m_drops.bufferFull << ")";
    m_reportedDrops = m_drops;
    m_details = text.str();
    setLastError(captureEventsLost);
    return true;
}

bool ConnectionCapture::shutdown() {
    m_shutDown.store(true);
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool ConnectionCapture::close() {
    bool ok = true;
    uint32_t firstError = win32::Success;
    std::string firstDetails;
    const auto failed = [&] {
        if (ok) {
            ok = false;
            firstError = getLastError();
            firstDetails = m_details;
        }
    };
    if (!m_chain.empty()) {
        if (!removeRules()) {
            failed();
        }
        m_chain.clear();
    }
    if (m_queue != nullptr) {
        // Nothing is queued any more: every packet still held goes on.
        if (m_heldPacket) {
            accept(*m_heldPacket);
            m_heldPacket.reset();
        }
        for (const auto& pending : m_pending) {
            if (pending.packetId) {
                accept(*pending.packetId);
            }
        }
        m_pending.clear(); // the queue is read to its end below, whatever waited
        m_holdPackets = false;
        bool eventsLost = false;
        readQueue(eventsLost);
        nfq_destroy_queue(m_queue);
        m_queue = nullptr;
    }
    m_pending.clear();
    if (m_handle != nullptr) {
        if (nfq_close(m_handle) != 0) {
            setLastErrorFromErrno(errno);
            failed();
        }
        m_handle = nullptr;
    }
    if (m_conntrack != nullptr) {
        if (nfct_close(m_conntrack) != 0) {
            setLastErrorFromErrno(errno);
            failed();
        }
        m_conntrack = nullptr;
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    if (!ok) {
        setLastError(firstError);
        m_details = firstDetails;
    }
    return ok;
}

} // namespace platform
