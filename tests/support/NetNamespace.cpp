/*
 * Wraps the ip tool and setns. NetNamespace creates a named namespace through the shell and moves
 * the calling thread into it. NamespaceVisit moves the thread into an existing namespace. Both
 * move back through a descriptor of the namespace the thread had before.
 */
#include "NetNamespace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavro::test {

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    // A command that exits with 2 gives 2; failing to run or being killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
}

std::string uniqueName(const std::string& tag) {
    static std::atomic<int> counter{0};
    // pid 123456 with tag "ns" gives "ns23456_0", then "ns23456_1".
    return tag + std::to_string(::getpid() % 100000) + "_" + std::to_string(counter++);
}

namespace {

// Enters the namespace file; the previous namespace's descriptor, or -1 when nothing changed.
int enter(const std::string& name) {
    // thread-self, because setns moves only the calling thread.
    const int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = previous >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) {
        ::close(target);
    }
    // On any failure nothing stays open, and the -1 makes leave do nothing.
    if (!entered && previous >= 0) {
        ::close(previous);
        return -1;
    }
    return previous;
}

void leave(int previous) {
    if (previous >= 0) {
        ::setns(previous, CLONE_NEWNET);
        ::close(previous);
    }
}

} // namespace

NetNamespace::NetNamespace(const std::string& tag) : m_name(uniqueName(tag)) {
    if (run("ip netns add " + m_name) != 0) {
        return;
    }
    // Brings loopback up from outside, before this thread enters.
    run(exec() + "ip link set lo up");
    m_previous = enter(m_name);
    m_entered = m_previous >= 0;
}

NetNamespace::~NetNamespace() {
    // The thread returns to its old namespace before the namespace is deleted.
    leave(m_previous);
    run("ip netns del " + m_name + " 2>/dev/null");
}

NamespaceVisit::NamespaceVisit(const std::string& name) : m_previous(enter(name)), m_entered(m_previous >= 0) {}

NamespaceVisit::~NamespaceVisit() {
    leave(m_previous);
}

} // namespace tavro::test
