/*
 * Looks up DNS SRV records for a name using a private resolver state. It parses the answer section
 * into each record's priority, weight, port and target, and reports resolver failures as Windows
 * DNS statuses. A scope guard closes the state on every return path. TAVRO_TEST_DNS_SERVER can
 * replace the configured name servers with one IPv4 address.
 */
#include "platform/SrvQuery.h"

#include "platform/LastError.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

namespace platform {

namespace {

constexpr size_t answerBufferSize = 65536;

// Points the resolver at the test's server when one is named.
bool applyTestServer(res_state state) {
    const char* server = std::getenv("TAVRO_TEST_DNS_SERVER");
    if (server == nullptr || *server == '\0') {
        return true;
    }
    std::string text(server);
    uint16_t port = 53;
    if (const auto colon = text.find(':'); colon != std::string::npos) {
        port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
        text.resize(colon);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    // Only the first server slot is set and the count becomes 1, so the configured servers are not
    // asked.
    state->nsaddr_list[0] = address;
    state->nscount = 1;
    return true;
}

// Keeps an unknown name apart from a name without SRV records. A retryable failure becomes a
// timeout only when errno shows ETIMEDOUT.
uint32_t statusOf(int hostError, int savedErrno) {
    switch (hostError) {
    case HOST_NOT_FOUND:
        return win32::DnsNameError;
    case NO_DATA:
        return win32::DnsNoRecords;
    case TRY_AGAIN:
        return savedErrno == ETIMEDOUT ? win32::Timeout : win32::DnsServerFailure;
    default:
        return win32::DnsServerFailure;
    }
}

} // namespace

uint32_t querySrv(std::string_view name, std::vector<SrvAnswer>& answers) {
    answers.clear();
    struct __res_state state {};
    if (::res_ninit(&state) != 0) {
        return win32::DnsServerFailure;
    }
    struct Closer {
        res_state s;
        ~Closer() { ::res_nclose(s); }
    } closer{&state};
    if (!applyTestServer(&state)) {
        return win32::InvalidParameter;
    }
    std::vector<unsigned char> buffer(answerBufferSize);
    const std::string query(name);
    // errno is cleared so that statusOf sees only what res_nquery left.
    errno = 0;
    const int length =
        ::res_nquery(&state, query.c_str(), ns_c_in, ns_t_srv, buffer.data(), static_cast<int>(buffer.size()));
    if (length < 0) {
        return statusOf(state.res_h_errno, errno);
    }
    ns_msg message{};
    if (::ns_initparse(buffer.data(), length, &message) != 0) {
        return win32::DnsServerFailure;
    }
    const int count = ns_msg_count(message, ns_s_an);
    // A malformed record fails the whole query, and answers already collected stay in the vector.
    for (int i = 0; i < count; ++i) {
        ns_rr record{};
        if (::ns_parserr(&message, ns_s_an, i, &record) != 0) {
            return win32::DnsServerFailure;
        }
        // Answer records of other types, such as a CNAME, are skipped.
        if (ns_rr_type(record) != ns_t_srv) {
            continue;
        }
        const unsigned char* data = ns_rr_rdata(record);
        // SRV data is three 16-bit fields followed by a compressed target of at least one byte, so
        // fewer than 7 bytes cannot be a record.
        if (ns_rr_rdlen(record) < 7) {
            return win32::DnsServerFailure;
        }
        SrvAnswer answer;
        answer.priority = static_cast<uint16_t>(ns_get16(data));
        answer.weight = static_cast<uint16_t>(ns_get16(data + 2));
        answer.port = static_cast<uint16_t>(ns_get16(data + 4));
        char target[NS_MAXDNAME] = {};
        // The target may point back into the message, so it is expanded against the whole
        // message's bounds.
        if (::dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0) {
            return win32::DnsServerFailure;
        }
        // An empty expansion is the root name, reported as ".", which in SRV means the service is
        // not offered there.
        answer.target = target[0] == '\0' ? "." : target;
        answers.push_back(std::move(answer));
    }
    return 0;
}

} // namespace platform
