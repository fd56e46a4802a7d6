#pragma once

#include <string>

namespace tavro::test {

// Runs a shell command; its exit status.
int run(const std::string& command);
// Runs a shell command; its standard output.
std::string capture(const std::string& command);

// A name unique to this process and call, for namespaces, interfaces and files that other test processes on the
// same machine must not meet.
std::string uniqueName(const std::string& tag);

// A network namespace created for one test, which the calling thread (and every thread or process it starts
// afterwards) enters; leaving returns the thread to its old namespace and removes this one.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& tag);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return m_name; }
    bool entered() const { return m_entered; }
    // Prefix for running a command inside the namespace.
    std::string exec() const { return "ip netns exec " + m_name + " "; }

private:
    std::string m_name;
    int m_previous = -1;
    bool m_entered = false;
};

// Moves the calling thread into a named namespace while it lives (sockets made meanwhile stay in it), then back.
class NamespaceVisit {
public:
    explicit NamespaceVisit(const std::string& name);
    ~NamespaceVisit();
    NamespaceVisit(const NamespaceVisit&) = delete;
    NamespaceVisit& operator=(const NamespaceVisit&) = delete;

    bool entered() const { return m_entered; }

private:
    int m_previous = -1;
    bool m_entered = false;
};

} // namespace tavro::test
