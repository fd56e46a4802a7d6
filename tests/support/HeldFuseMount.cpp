/*
 * Speaks the kernel's FUSE protocol directly over /dev/fuse. The constructor opens the device,
 * mounts with its descriptor and starts serve on a thread. That thread reads requests, answers
 * most at once and parks the unique ids of the held kind in m_held. release and the destructor
 * answer those ids with EIO. A pipe wakes the thread out of poll so it can be joined before the
 * unmount. m_mutex guards m_held and m_released, which the server thread and the test's thread
 * share.
 */
#include "HeldFuseMount.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tavro::test {

HeldFuseMount::HeldFuseMount(std::filesystem::path mountPoint, Holds holds, bool overFile)
    : m_mountPoint(std::move(mountPoint)), m_holds(holds), m_overFile(overFile) {
    m_fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_fuse < 0) {
        m_whyNot = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return;
    }
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        m_whyNot = std::string("no pipe: ") + std::strerror(errno);
        return;
    }
    // rootmode gives the octal file-type bits of the root, 100000 for a regular file and 40000 for
    // a directory; allow_other lets every user reach the mount.
    const std::string options = "fd=" + std::to_string(m_fuse) + (m_overFile ? ",rootmode=100000" : ",rootmode=40000") +
                                ",user_id=0,group_id=0,allow_other";
    if (::mount("tavro-held", m_mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_whyNot = std::string("a FUSE file system cannot be mounted: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
    m_server = std::thread([this] { serve(); });
}

HeldFuseMount::~HeldFuseMount() {
    // Held requests are answered first, so processes waiting in the kernel return before the
    // server stops and the mount goes.
    release();
    if (m_server.joinable()) {
        const char stop = 's';
        [[maybe_unused]] const auto n = ::write(m_wake[1], &stop, 1);
        m_server.join();
    }
    if (m_mounted) {
        ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    }
    for (const int fd : {m_fuse, m_wake[0], m_wake[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

size_t HeldFuseMount::held() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void HeldFuseMount::release() {
    std::vector<uint64_t> held;
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        // m_released is set and the list swapped out under the lock, then answered outside it, so
        // keep refuses any request arriving meanwhile instead of parking it where no one answers
        // it.
        held.swap(m_held);
    }
    for (const uint64_t unique : held) {
        reply(unique, EIO);
    }
}

void HeldFuseMount::hold() {
    std::lock_guard lock(m_mutex);
    m_released = false;
}

void HeldFuseMount::reply(uint64_t unique, int error, const void* body, size_t size) {
    fuse_out_header header{};
    // On error the body is dropped: len covers only the header, and the error goes out as a
    // negative errno, so EIO becomes -EIO.
    header.len = static_cast<uint32_t>(sizeof header + (error == 0 ? size : 0));
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), error == 0 ? size : 0}};
    [[maybe_unused]] const auto n = ::writev(m_fuse, parts, 2);
}

bool HeldFuseMount::keep(uint64_t unique) {
    std::lock_guard lock(m_mutex);
    if (m_released) {
        return false;
    }
    m_held.push_back(unique);
    return true;
}

void HeldFuseMount::serve() {
    // A read takes one whole request, so the buffer must be larger than any request the kernel
    // sends.
    std::vector<char> buffer(1024 * 1024 + 4096);
    for (;;) {
        pollfd entries[2] = {{m_fuse, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Any event on the wake pipe ends the loop, even when a request is waiting too.
        if (entries[1].revents != 0) {
            return;
        }
        const ssize_t n = ::read(m_fuse, buffer.data(), buffer.size());
        // The device is non-blocking, so these errors are retried rather than treated as the end.
        if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOENT)) {
            continue;
        }
        // Any other error, or a read shorter than a header, ends the thread.
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            return; // unmounted
        }
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init{};
            // Copies only the bytes that arrived, so a shorter init struct leaves the rest zero.
            std::memcpy(&init, buffer.data() + sizeof in, std::min(sizeof init, static_cast<size_t>(n) - sizeof in));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            // Answers with the lower of the two minor versions.
            out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.max_write = 4096;
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR: {
            // After release a GETATTR is not kept and falls through to a normal answer, unlike
            // held opens and look-ups, which get EIO.
            if (m_holds == Holds::Attributes && keep(in.unique)) {
                break;
            }
            fuse_attr_out out{};
            out.attr.ino = in.nodeid;
            out.attr.mode = m_overFile ? S_IFREG | 0666 : S_IFDIR | 0777;
            out.attr.nlink = m_overFile ? 1 : 2;
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPENDIR:
        case FUSE_OPEN:
            // With look-ups held, opens succeed at once with a zeroed handle; otherwise they are
            // kept, or answered EIO after release.
            if (m_holds == Holds::Lookups) {
                const fuse_open_out out{};
                reply(in.unique, 0, &out, sizeof out);
            } else if (!keep(in.unique)) {
                reply(in.unique, EIO);
            }
            break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: // the held request stays held: that is the point
            break;
        case FUSE_LOOKUP:
            // Unless look-ups are held, every name gets ENOENT, so the root folder holds no names.
            if (m_holds != Holds::Lookups) {
                reply(in.unique, ENOENT);
            } else if (!keep(in.unique)) {
                reply(in.unique, EIO);
            }
            break;
        default:
            // Anything else gets ENOSYS, which the kernel reads as an operation not supported.
            reply(in.unique, ENOSYS);
        }
    }
}

} // namespace tavro::test
