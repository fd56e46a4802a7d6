#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

// A FUSE file system served by a thread of this process, mounted for every user: a process that opens its root
// folder waits in the kernel until the server answers, and once the server has taken the request not even SIGKILL
// ends that wait, as with a server a user runs and never lets answer. Opens (or, as asked, the look-ups of names in
// the root folder, which then opens at once, or also the looks at the attributes of what it serves, as lstat asks)
// are held until release(); everything else is answered at once. Needs root and a usable /dev/fuse; whyNot() tells
// why it is not mounted. Mounted over a file (`overFile`), its root is a file, as a user mounts over a file of its
// own.
class HeldFuseMount {
public:
    enum class Holds { Opens, Lookups, Attributes };

    explicit HeldFuseMount(std::filesystem::path mountPoint, Holds holds = Holds::Opens, bool overFile = false);
    // Answers what is held, stops the server and unmounts.
    ~HeldFuseMount();
    HeldFuseMount(const HeldFuseMount&) = delete;
    HeldFuseMount& operator=(const HeldFuseMount&) = delete;

    bool valid() const { return m_whyNot.empty(); }
    const std::string& whyNot() const { return m_whyNot; }
    // The requests held now.
    size_t held() const;
    // Answers the held requests with an error, and every later one at once.
    void release();
    // Holds them from now on again.
    void hold();

private:
    void serve();
    void reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0);
    // Keeps the request unanswered unless released; true when it was kept.
    bool keep(uint64_t unique);

    std::filesystem::path m_mountPoint;
    Holds m_holds;
    bool m_overFile;
    std::string m_whyNot;
    int m_fuse = -1;
    int m_wake[2] = {-1, -1};
    bool m_mounted = false;
    mutable std::mutex m_mutex;
    std::vector<uint64_t> m_held;
    bool m_released = false;
    std::thread m_server;
};

} // namespace tavro::test
