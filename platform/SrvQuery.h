#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SrvAnswer {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    std::string target; // "." for the root (service not available there)
};

// One DNS query of type SRV for the name, straight to the configured servers (no cache in between); answers
// larger than a datagram are fetched again over TCP. Returns 0 and the SRV records of the answer section in
// answer order, or a Win32 DNS status: 9003 the name does not exist, 9501 no records of the type, 9002 server
// failure or refusal, 1460 no answer in time.
//
// The servers are those of the resolver configuration; a test may name one with $TAVRO_TEST_DNS_SERVER
// ("address" or "address:port", IPv4).
uint32_t querySrv(std::string_view name, std::vector<SrvAnswer>& answers);

} // namespace platform
