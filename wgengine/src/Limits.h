#pragma once

#include <cstdint>

// The protocol's fixed counters and times (nanoseconds).
namespace wgengine::limits {

constexpr uint64_t millisecond = 1'000'000;
constexpr uint64_t second = 1'000 * millisecond;

constexpr uint64_t rekeyAfterMessages = uint64_t(1) << 60;
constexpr uint64_t rejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13); // 2^64 - 2^13 - 1
constexpr uint64_t rekeyAfterTime = 120 * second;
constexpr uint64_t rejectAfterTime = 180 * second;
constexpr uint64_t rekeyAttemptTime = 90 * second;
constexpr uint64_t rekeyTimeout = 5 * second;
constexpr uint64_t keepaliveTimeout = 10 * second;
constexpr uint64_t maxRetransmitJitterMs = 333;

// The responder of a session renews it only when the initiator, which would have done so at rekeyAfterTime
// while sending, evidently has not: a peer that only receives keep-alives never rekeys by itself.
constexpr uint64_t responderRekeyAfterTime = rekeyAfterTime + keepaliveTimeout + rekeyTimeout;
// An initiator that only receives renews the session before the peer's sending side would expire.
constexpr uint64_t initiatorRekeyOnReceive = rejectAfterTime - keepaliveTimeout - rekeyTimeout;
// Data sent without any authenticated answer for this long starts a new handshake.
constexpr uint64_t newHandshakeAfterSilence = keepaliveTimeout + rekeyTimeout;
// Every key is erased when no handshake has completed for this long.
constexpr uint64_t eraseKeysAfter = 3 * rejectAfterTime;

constexpr uint64_t cookieLifetime = 120 * second;
constexpr uint64_t cookieSecretLifetime = 120 * second;

// More handshake messages than this within one second put the responder under load for loadHold, during which
// only messages carrying a valid cookie MAC are processed.
constexpr unsigned handshakesPerSecondUnderLoad = 10;
constexpr uint64_t loadHold = 1 * second;

} // namespace wgengine::limits
