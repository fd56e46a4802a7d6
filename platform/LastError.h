#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The thread's last error in Win32 numbers. Every layer call sets it right before it reports a failure,
// so WindowsErrorCode and the "Failed to call X. {}" texts read as they do on Windows.
namespace platform {

// Win32 error numbers the layer produces.
namespace win32 {
constexpr uint32_t Success = 0;
constexpr uint32_t InvalidFunction = 1;
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t PathNotFound = 3;
constexpr uint32_t TooManyOpenFiles = 4;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t NotEnoughMemory = 8;
constexpr uint32_t InvalidData = 13;
constexpr uint32_t NoMoreFiles = 18;
constexpr uint32_t GenFailure = 31;
constexpr uint32_t NotSupported = 50;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t DiskFull = 112;
constexpr uint32_t InsufficientBuffer = 122;
constexpr uint32_t FilenameExcedRange = 206;
constexpr uint32_t ModuleNotFound = 126;
constexpr uint32_t ProcNotFound = 127;
constexpr uint32_t Busy = 170;
constexpr uint32_t AlreadyExists = 183;
constexpr uint32_t MoreData = 234;
constexpr uint32_t NoMoreItems = 259;
constexpr uint32_t NotOwner = 288;
constexpr uint32_t NoToken = 1008;
constexpr uint32_t ServiceDoesNotExist = 1060;
constexpr uint32_t ServiceNotActive = 1062;
constexpr uint32_t NoAssociation = 1155;
constexpr uint32_t NotFound = 1168;
constexpr uint32_t NetworkUnreachable = 1231;
constexpr uint32_t NoneMapped = 1332;
constexpr uint32_t NoSuchDomain = 1355;
constexpr uint32_t Timeout = 1460;
constexpr uint32_t RpcServerUnavailable = 1722;
constexpr uint32_t ObjectAlreadyExists = 5010;
constexpr uint32_t DnsServerFailure = 9002;
constexpr uint32_t DnsNameError = 9003;
constexpr uint32_t DnsNoRecords = 9501;
constexpr uint32_t WsaNetUnreachable = 10051;
constexpr uint32_t WsaConnReset = 10054;
constexpr uint32_t WsaConnRefused = 10061;
constexpr uint32_t WsaHostUnreachable = 10065;
} // namespace win32

uint32_t getLastError();
void setLastError(uint32_t code);

// Maps an errno value to its Win32 number.
uint32_t win32FromErrno(int errnoValue);

// Sets the last error from an errno value and returns the Win32 number.
uint32_t setLastErrorFromErrno(int errnoValue);

// The English system text of a Win32 code, ending in "\r\n" as the system gives it; none for unknown codes.
std::optional<std::string> systemErrorMessage(uint32_t code);

} // namespace platform
