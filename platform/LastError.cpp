/*
 * Holds a per-thread error number in the Win32 numbering and translates to and from it. Failing
 * calls either set a code directly or pass errno through win32FromErrno via setLastErrorFromErrno.
 * Callers then read it with getLastError and may turn it into the system's English text with
 * systemErrorMessage. For example setLastErrorFromErrno(ENOENT) stores and returns 2
 * (FileNotFound), and systemErrorMessage(2) gives "The system cannot find the file
 * specified.\r\n".
 */
#include "platform/LastError.h"

#include <cerrno>
#include <unordered_map>

namespace platform {

namespace {
// Each thread has its own copy, starting at 0 (Success), so one thread's failure never overwrites
// another's report.
thread_local uint32_t t_lastError = 0;
}

uint32_t getLastError() {
    // Reads only; nothing here resets the value, so it stays until the next setLastError on this
    // thread.
    return t_lastError;
}

void setLastError(uint32_t code) {
    t_lastError = code;
}

uint32_t win32FromErrno(int errnoValue) {
    // Several errno values share one Win32 number, so the mapping cannot be reversed: EACCES,
    // EPERM, EROFS, EISDIR and ELOOP all give AccessDenied (5).
    switch (errnoValue) {
    case 0:
        return win32::Success;
    case ENOENT:
        return win32::FileNotFound;
    case ENOTDIR:
        return win32::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: // a folder where a file was expected
    case ELOOP:  // a link where none may be followed
        return win32::AccessDenied;
    // Both the per-process and the system-wide descriptor limits report as TooManyOpenFiles (4).
    case EMFILE:
    case ENFILE:
        return win32::TooManyOpenFiles;
    case ENAMETOOLONG:
        return win32::FilenameExcedRange;
    case EBADF:
        return win32::InvalidHandle;
    case ENOMEM:
        return win32::NotEnoughMemory;
    // EINVAL gives InvalidParameter (87), which the message table words as "The parameter is
    // incorrect."
    case EINVAL:
        return win32::InvalidParameter;
    case EEXIST:
        return win32::AlreadyExists;
    case ENOSPC:
    // A full disk and an exhausted quota both give DiskFull (112).
    case EDQUOT:
        return win32::DiskFull;
    case EBUSY:
        return win32::Busy;
    case ENOSYS:
    case EOPNOTSUPP:
        return win32::NotSupported;
    // A time-out maps to the general Timeout (1460), not to a number in the Wsa range.
    case ETIMEDOUT:
        return win32::Timeout;
    // Connection and reachability errors take the Wsa numbers in the 10000 range.
    case ECONNREFUSED:
        return win32::WsaConnRefused;
    case ECONNRESET:
        return win32::WsaConnReset;
    case EHOSTUNREACH:
        return win32::WsaHostUnreachable;
    case ENETUNREACH:
        return win32::WsaNetUnreachable;
    case ENODEV:
    case ENXIO:
        return win32::NotFound;
    // Any errno not listed, EPIPE or EAGAIN for example, falls back to GenFailure (31).
    default:
        return win32::GenFailure;
    }
}

uint32_t setLastErrorFromErrno(int errnoValue) {
    // Returns the mapped code as well, so a caller can both set and test it in one step.
    const uint32_t code = win32FromErrno(errnoValue);
    setLastError(code);
    return code;
}

std::optional<std::string> systemErrorMessage(uint32_t code) {
    // Built once on first use, and C++ makes that initialization thread-safe. Every number
    // win32FromErrno can return has a text here, so a message is found for each mapped errno.
    static const std::unordered_map<uint32_t, const char*> texts = {
        {win32::Success, "The operation completed successfully.\r\n"},
        {win32::InvalidFunction, "Incorrect function.\r\n"},
        {win32::FileNotFound, "The system cannot find the file specified.\r\n"},
        {win32::PathNotFound, "The system cannot find the path specified.\r\n"},
        {win32::TooManyOpenFiles, "The system cannot open the file.\r\n"},
        {win32::AccessDenied, "Access is denied.\r\n"},
        {win32::InvalidHandle, "The handle is invalid.\r\n"},
        {win32::NotEnoughMemory, "Not enough memory resources are available to process this command.\r\n"},
        {win32::InvalidData, "The data is invalid.\r\n"},
        {win32::NoMoreFiles, "There are no more files.\r\n"},
        {win32::GenFailure, "A device attached to the system is not functioning.\r\n"},
        {win32::NotSupported, "The request is not supported.\r\n"},
        {win32::InvalidParameter, "The parameter is incorrect.\r\n"},
        {win32::DiskFull, "There is not enough space on the disk.\r\n"},
        {win32::InsufficientBuffer, "The data area passed to a system call is too small.\r\n"},
        {win32::FilenameExcedRange, "The filename or extension is too long.\r\n"},
        {win32::ModuleNotFound, "The specified module could not be found.\r\n"},
        {win32::ProcNotFound, "The specified procedure could not be found.\r\n"},
        {win32::Busy, "The requested resource is in use.\r\n"},
        {win32::AlreadyExists, "Cannot create a file when that file already exists.\r\n"},
        {win32::MoreData, "More data is available.\r\n"},
        {win32::NoMoreItems, "No more data is available.\r\n"},
        {win32::NotOwner, "Attempt to release mutex not owned by caller.\r\n"},
        {win32::NoToken, "An attempt was made to reference a token that does not exist.\r\n"},
        {win32::ServiceDoesNotExist, "The specified service does not exist as an installed service.\r\n"},
        {win32::ServiceNotActive, "The service has not been started.\r\n"},
        // The service control manager's own errors, as the supervisor and a service's dispatcher report them.
        {1052, "The requested control is not valid for this service.\r\n"},
        {1053, "The service did not respond to the start or control request in a timely fashion.\r\n"},
        {1056, "An instance of the service is already running.\r\n"},
        {1063, "The service process could not connect to the service controller.\r\n"},
        {1066, "The service has returned a service-specific error code.\r\n"},
        {1067, "The process terminated unexpectedly.\r\n"},
        {win32::NoAssociation, "No application is associated with the specified file for this operation.\r\n"},
        {win32::NotFound, "Element not found.\r\n"},
        {win32::NetworkUnreachable, "The network location cannot be reached. For information about network "
                                    "troubleshooting, see Windows Help.\r\n"},
        {win32::NoneMapped, "No mapping between account names and security IDs was done.\r\n"},
        {win32::NoSuchDomain, "The specified domain either does not exist or could not be contacted.\r\n"},
        {win32::Timeout, "This operation returned because the timeout period expired.\r\n"},
        {win32::RpcServerUnavailable, "The RPC server is unavailable.\r\n"},
        {win32::ObjectAlreadyExists, "The object already exists.\r\n"},
        {win32::DnsServerFailure, "DNS server failure.\r\n"},
        {win32::DnsNameError, "DNS name does not exist.\r\n"},
        {win32::DnsNoRecords, "No records found for given DNS query.\r\n"},
        {win32::WsaNetUnreachable, "A socket operation was attempted to an unreachable network.\r\n"},
        {win32::WsaConnReset, "An existing connection was forcibly closed by the remote host.\r\n"},
        {win32::WsaConnRefused, "No connection could be made because the target machine actively refused it.\r\n"},
        {win32::WsaHostUnreachable, "A socket operation was attempted to an unreachable host.\r\n"},
        {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
        {10009, "The file handle supplied is not valid.\r\n"},
        {10022, "An invalid argument was supplied.\r\n"},
        {10035, "A non-blocking socket operation could not be completed immediately.\r\n"},
        {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other "
                "network limit, or the buffer used to receive a datagram into was smaller than the datagram "
                "itself.\r\n"},
        {10049, "The requested address is not valid in its context.\r\n"},
        {10050, "A socket operation encountered a dead network.\r\n"},
        {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space "
                "or because a queue was full.\r\n"},
        {10064, "A socket operation failed because the destination host was down.\r\n"},
    };
    // An unknown code gives none rather than a generic text, so the caller decides the fallback.
    const auto it = texts.find(code);
    if (it == texts.end()) {
        return std::nullopt;
    }
    // Copies the text into a fresh string, so callers may change it freely.
    return std::string(it->second);
}

} // namespace platform
