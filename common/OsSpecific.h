#pragma once

#include <string>
#include <string_view>

// Questions about the machine, its processes and the local socket's peer that both programs ask.
namespace os_specific {

// The DNS name of the domain the computer is joined to; empty for a workgroup computer.
std::wstring getDomainName();

// true when a running process's executable file name equals the name exactly (case-sensitive).
bool isProcessExist(std::wstring_view name);
bool isProcessExist(std::string_view name);

// One variable of the environment of a session's user; empty when it is not set (or set to an empty text).
std::string getUserEnviroment(unsigned long long sessionId, std::string_view name);

// In the service: whether the connected client runs elevated (as root). In the client: whether the socket's
// server is the installed service's own process running as the system account. Which question is asked
// follows from the program's side (ProgramSide.h).
bool socketPeerRunsAsAdminGroup(int socketDescriptor);

// Who the client at the other end of the service's socket is, as the kernel reports it: its account's SID and
// its session. Used in place of what the client claims about itself.
struct PeerIdentity {
    std::string sid;
    unsigned long sessionId = 0;
};
PeerIdentity getSocketPeerIdentity(int socketDescriptor);

} // namespace os_specific
