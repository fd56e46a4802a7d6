#pragma once

#include <utility>

namespace platform {

// A file descriptor with one owner: closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Opens a name inside the folder held open without following any link and without entering another file system:
// a mount an account put there fails with EXDEV before its file system is asked anything, and a FIFO or a file
// under a lease does not hold the caller (O_NONBLOCK, except with O_PATH, which takes no other flags). An empty
// descriptor with errno set when it cannot be opened.
Descriptor openBeneath(int folder, const char* name, int flags);

} // namespace platform
