#include "Exception.h"
#include "OsSpecific.h"
#include "ProgramNames.h"
#include "ProgramSide.h"
#include "Windows/WinApiHelpersLogger.h"
#include "platform/PeerCredentials.h"
#include "platform/ServiceRecords.h"

namespace os_specific {

namespace {

platform::PeerCredentials socketPeer(int socketDescriptor, bool clientSide) {
    const auto peer = platform::peerCredentials(socketDescriptor);
    if (!peer) {
        if (clientSide) {
            throw tavro::Exception("Failed to call GetNamedPipeClientProcessId. {}", WindowsErrorCode());
        }
        throw tavro::Exception("Failed to call GetNamedPipeServerProcessId. {}", WindowsErrorCode());
    }
    return *peer;
}

} // namespace

bool socketPeerRunsAsAdminGroup(int socketDescriptor) {
    const auto& logger = WinApiHelpers::unitLogger();
    logger->trace("{} socketDescriptor: {}", "socketPeerRunsAsAdminGroup", socketDescriptor);
    if (thisProgramSide == ProgramSide::Service) {
        // The client is elevated when it runs as root.
        return socketPeer(socketDescriptor, true).uid == 0;
    }
    const auto server = socketPeer(socketDescriptor, false);
    const auto service = platform::services::query(ProgramNames::service);
    if (!service) {
        throw tavro::Exception("Failed to call QueryServiceStatusEx. {}", WindowsErrorCode());
    }
    // Whoever owns the socket gets the user's passwords: it must be the service's own process, running as root
    // under the system account.
    if (static_cast<uint32_t>(server.pid) != service->processId) {
        logger->warn("Socket peer PID and Service PID are not equal!");
        return false;
    }
    return server.uid == 0 && service->account == platform::services::localSystem;
}

} // namespace os_specific
