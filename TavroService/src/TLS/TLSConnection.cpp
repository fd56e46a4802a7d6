/*
 * Runs one packet tunnel as a WebSocket client over TLS on libwebsockets. create() turns the
 * gateway's order into init values; the constructor checks the host, builds the adapter, DNS and
 * route objects, and fills the retry and protocol tables; start() launches the service thread.
 * That thread makes the ring and context, connects, starts the adapter reader and services lws
 * until m_terminated is set. The reader queues adapter packets in the ring under m_ringMutex and
 * wakes the service, whose writeable callback sends them, while received frames are reassembled
 * and written to the adapter. Only the service thread destroys the context and ring and emits
 * disconnected().
 */
#include "TLS/TLSConnection.h"

#include "BaseArgs.h"
#include "Exception.h"
#include "Logger.h"
#include "StringHelper.h"
#include "Wireguard/TunnelOrder.h"
#include "platform/Wait.h"

#include <QHostAddress>
#include <QtEndian>
#include <cstring>
#include <exception>

TAVRO_UNIT_LOGGER(logger);

namespace tlsconnection {

namespace {

// The same name is the subprotocol sent to the server, the local protocol name and the lws
// protocol table entry, so the callbacks of this connection reach callbackDispatcher with user set
// to this object.
constexpr const char* protocolName = "data";
constexpr const char* alpn = "sctp";
constexpr const char* path = "/";
// No SSLv3, TLS 1.0, 1.1 or 1.3: the data server speaks TLS 1.2.
constexpr long clientSslOptions = 0x36000000;
constexpr int lwsLogMask = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER;
// Per-connection receive buffer handed to lws; a frame larger than one delivery arrives in pieces
// that receiveFrame joins.
constexpr std::size_t rxBufferSize = 65536;
constexpr unsigned int serviceBufferSize = 256 * 1024;

// Trailing CR and LF are stripped before logging: "bad cert\r\n" is logged as "lws:  bad cert".
// Errors map to critical, notice and user lines to info, and everything else (warnings) to warn.
void lwsLogSink(int level, const char* line) {
    std::string text(line == nullptr ? "" : line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    switch (level) {
    case LLL_ERR:
        logger->critical("{} {}", "lws: ", text);
        break;
    case LLL_NOTICE:
    case LLL_USER:
        logger->info("{} {}", "lws: ", text);
        break;
    default:
        logger->warn("{} {}", "lws: ", text);
        break;
    }
}

// The name goes into the certificate check (empty turns it off) and into the Host and Origin lines.
void checkHost(std::string_view host) {
    // Runs inside the constructor's initializer list, before m_host and the adapter member are
    // built, so a refused name throws before any adapter exists.
    if (auto refusal = tunnel_order::hostRefusal(host)) {
        throw tavro::Exception("{}", *refusal);
    }
}

// True only for a string QHostAddress parses as an IPv4 or IPv6 literal; such a control host is
// not compared by name.
bool isAddressLiteral(std::string_view host) {
    QHostAddress address;
    return address.setAddress(QString::fromLocal8Bit(host.data(), static_cast<qsizetype>(host.size())));
}

} // namespace

std::shared_ptr<TLSConnection> TLSConnection::create(const QJsonObject& message, const std::string& certPem,
                                                     const std::string& keyPem, uint32_t serverIPv4,
                                                     const std::string& controlHost, TLSPolicy policy) {
    logger->trace("create");
    // The parser checks the message against the TLS kind and the server address; a missing order
    // throws with the parser's refusal text.
    const tunnel_order::Parsed parsed = tunnel_order::parse(message, tunnel_order::Kind::Tls, serverIPv4);
    if (!parsed.order) {
        throw tavro::Exception("{}", parsed.refusal);
    }
    const tunnel_order::Order& order = *parsed.order;

    TLSInitInfo info;
    info.certPem = certPem;
    info.keyPem = keyPem;
    info.host = order.host;
    info.serverIPv4 = serverIPv4;
    info.serverPort = order.serverPort;
    info.tunnelIPv4 = order.tunnelIPv4;
    info.tunnelPrefix = order.tunnelPrefix;
    info.dns = order.dns;
    info.dnsSuffix = order.dnsSuffix;
    info.controlHost = controlHost;
    // The TLSInitInfo views point into order, certPem, keyPem and controlHost, which all outlive
    // this call, as the struct requires.
    return std::make_shared<TLSConnection>(info, std::move(policy));
}

// Members are built in declaration order: the comma expression checks the host first, the server
// address is swapped to big-endian before ipToStr formats it, and the DNS config takes the
// adapter's guid, so the tunnel must be built before it.
TLSConnection::TLSConnection(const TLSInitInfo& info, TLSPolicy policy)
    : m_cert(info.certPem), m_key(info.keyPem), m_host((checkHost(info.host), info.host)),
      m_serverAddress(StringHelper::ipToStr(qToBigEndian(info.serverIPv4))), m_serverPort(info.serverPort),
      m_tunnel(info.tunnelIPv4, info.tunnelPrefix), m_dnsConfig(info.dns, info.dnsSuffix, m_tunnel.guid()),
      m_routes(m_tunnel, info.serverIPv4), m_policy(std::move(policy)), m_rxBuffer(maxPacket) {
    // A gateway may hand the data tunnel to another node; the certificate is checked against that node's name.
    if (!info.controlHost.empty() && !isAddressLiteral(info.controlHost) &&
        QString::fromLocal8Bit(info.controlHost.data(), static_cast<qsizetype>(info.controlHost.size()))
                .compare(QString::fromStdString(m_host), Qt::CaseInsensitive) != 0) {
        logger->warn("TLS tunnel host {} differs from gateway host {}", StringHelper::bounded(m_host),
                     info.controlHost);
    }
    m_retrySul.self = this;
    // An empty table would give lws a zero-length delay table; one 1000 ms step stands in. The
    // table pointer stays valid because m_policy is not changed afterwards.
    if (m_policy.retryDelaysMs.empty()) {
        m_policy.retryDelaysMs.push_back(1000);
    }
    m_retryPolicy.retry_ms_table = m_policy.retryDelaysMs.data();
    m_retryPolicy.retry_ms_table_count = static_cast<uint16_t>(m_policy.retryDelaysMs.size());
    // With the default policy, five refusals are retried after 1, 2, 3, 4 and 5 seconds, each
    // varied by up to 20 percent. The ping and hang-up times are the seconds without valid traffic
    // before lws pings, then drops the connection.
    m_retryPolicy.conceal_count = m_policy.retries;
    m_retryPolicy.secs_since_valid_ping = m_policy.pingAfterSeconds;
    m_retryPolicy.secs_since_valid_hangup = m_policy.hangUpAfterSeconds;
    m_retryPolicy.jitter_percent = m_policy.jitterPercent;

    // Only the first entry is filled; the second stays zeroed and ends the protocol list for lws.
    m_protocols[0].name = protocolName;
    m_protocols[0].callback = &TLSConnection::callbackDispatcher;
    m_protocols[0].rx_buffer_size = rxBufferSize;
    m_protocols[0].user = this;
    // Sets lws logging for the whole process, not only for this tunnel.
    lws_set_log_level(lwsLogMask, &lwsLogSink);
}

TLSConnection::~TLSConnection() {
    {
        // A service thread that has not made its context yet finds the flag when it reaches its loop.
        std::lock_guard lock(m_ctxMutex);
        // Set under m_ctxMutex: either the service thread sees the flag before making its context,
        // or the context already exists and this cancel wakes its loop.
        m_terminated.store(true);
        if (m_lws_ctx != nullptr) {
            lws_cancel_service(m_lws_ctx);
        }
    }
    // Replacing the thread object waits for the service thread. That thread has already joined the
    // adapter reader and destroyed the context and ring, so the members it used are gone before
    // this object is destroyed.
    m_wsocketReadThread = JKThread();
}

void TLSConnection::start() {
    // Any sign of an earlier run refuses a second one. After a run, the service thread leaves
    // m_terminated set, so a restart always throws.
    if (m_terminated.load() || m_ring_buff != nullptr || m_lws_ctx != nullptr || m_client_wsi != nullptr) {
        throw tavro::Exception("The TLS tunnel has already run");
    }
    m_wsocketReadThread = JKThread(&TLSConnection::wsocketReadThreadFunction, this);
}

bool TLSConnection::setRoutes(const tavro_routes::RouteList& routes) {
    return m_routes.set(routes);
}

void TLSConnection::wsocketReadThreadFunction(StopToken&) {
    // Nothing that goes wrong here ends the process: the tunnel ends, once, with disconnected().
    try {
        runService();
    } catch (const std::exception& e) {
        logger->critical("Unhandled exception in thread {}", e.what());
    } catch (...) {
        logger->critical("Unhandled unknown exception in thread");
    }
    // The cleanup below runs for a normal end, an early return and an exception alike, so
    // disconnected() is emitted once per run.
    m_terminated.store(true);
    m_connected = false;
    m_client_wsi = nullptr;
    {
        std::lock_guard lock(m_ctxMutex);
        if (m_lws_ctx != nullptr) {
            // The retry timer lives in this object and is linked into the context, so it is
            // cancelled before the context is destroyed.
            lws_sul_cancel(&m_retrySul.sul);
            lws_context_destroy(m_lws_ctx);
            m_lws_ctx = nullptr;
        }
    }
    {
        std::lock_guard lock(m_ringMutex);
        if (m_ring_buff != nullptr) {
            lws_ring_destroy(m_ring_buff);
            m_ring_buff = nullptr;
        }
    }
    Q_EMIT disconnected();
}

void TLSConnection::runService() {
    logger->debug("Creating ring buffer");
    {
        std::lock_guard lock(m_ringMutex);
        // The ring keeps one element free to tell full from empty, and one more for the packet being read.
        m_ring_buff = lws_ring_create(sizeof(data_ring_t), ringElements + 2, nullptr);
        if (m_ring_buff == nullptr) {
            throw tavro::Exception("failed to allocate WS ring");
        }
    }

    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = m_protocols.data();
    info.client_ssl_cert_mem = m_cert.data();
    info.client_ssl_cert_mem_len = static_cast<unsigned int>(m_cert.size());
    info.client_ssl_key_mem = m_key.data();
    info.client_ssl_key_mem_len = static_cast<unsigned int>(m_key.size());
    info.ssl_client_options_set = clientSslOptions;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.user = this;
    // What one service pass reads off the socket: the library's default of 4 KiB is under three packets.
    info.pt_serv_buf_size = serviceBufferSize;

    logger->debug("Creating lws context");
    {
        std::lock_guard lock(m_ctxMutex);
        // Checked under the same mutex the destructor uses; returning here still leads to the
        // cleanup and disconnected() in wsocketReadThreadFunction.
        if (m_terminated.load()) {
            return;
        }
        m_lws_ctx = lws_create_context(&info);
        if (m_lws_ctx == nullptr) {
            throw tavro::Exception("Error in lws_create_context()");
        }
    }

    // The adapter reader starts only after the context exists, because it wakes the context with
    // lws_cancel_service.
    try_connect();

    logger->debug("Starting tun thread");
    JKThread adapterReader(&TLSConnection::utunReadThreadFunction, this);

    // Every stop path sets m_terminated and calls lws_cancel_service, which wakes lws_service so
    // the flag is read on the next pass. Leaving the loop destroys adapterReader, which stops and
    // joins the reader first.
    for (;;) {
        if (m_terminated.load()) {
            logger->debug("Reacting on disconnection");
            break;
        }
        if (lws_service(m_lws_ctx, 0) < 0) {
            logger->debug("lws_service finished");
            break;
        }
    }
    m_client_wsi = nullptr;
    logger->debug("Everything in lws has finished. Going to cleanup");
}

void TLSConnection::try_connect() {
    if (m_terminated.load() || m_lws_ctx == nullptr) {
        return;
    }
    lws_client_connect_info info{};
    info.context = m_lws_ctx;
    info.address = m_serverAddress.c_str();
    info.port = m_serverPort;
    // Self-signed server certificates are accepted; with the ignore-SSL-errors argument, the name
    // check against m_host is skipped as well.
    info.ssl_connection = LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED;
    if (ServiceArgs::getInstance()->isIgnoreSslErrors()) {
        info.ssl_connection |= LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
    }
    info.path = path;
    info.host = m_host.c_str();
    info.origin = m_host.c_str();
    info.protocol = protocolName;
    info.local_protocol_name = protocolName;
    info.alpn = alpn;
    // lws stores the new handle in m_client_wsi; the established callback sets it again.
    info.pwsi = &m_client_wsi;
    info.retry_and_idle_policy = &m_retryPolicy;

    logger->debug("Attempting LWS connect (try {}) ", m_retryCount + 1);
    if (lws_client_connect_via_info(&info) != nullptr || m_terminated.load()) {
        return;
    }
    // Refused at once: try again later, each time after a delay.
    if (lws_retry_sul_schedule(m_lws_ctx, 0, &m_retrySul.sul, &m_retryPolicy, &TLSConnection::retryCallback,
                               &m_retryCount) != 0) {
        logger->warn("WS connection failed: {}", "retries exhausted");
        ws_disconnect_server();
    }
}

void TLSConnection::retryCallback(lws_sorted_usec_list_t* sul) {
    // Valid because sul is the first member of RetryTimer, so its address is the timer's address.
    reinterpret_cast<RetryTimer*>(sul)->self->try_connect();
}

int TLSConnection::callbackDispatcher(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in, size_t len) {
    TLSConnection* self = nullptr;
    try {
        // The protocol's user field is this object, set in the constructor. Callbacks with no
        // protocol reach the switch below instead.
        const lws_protocols* protocol = wsi != nullptr ? lws_get_protocol(wsi) : nullptr;
        if (protocol != nullptr && protocol->user != nullptr) {
            self = static_cast<TLSConnection*>(protocol->user);
            self->cb_ws_client(wsi, reason, in, len);
            return 0;
        }
        switch (reason) {
        case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
        case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS:
        case LWS_CALLBACK_GET_THREAD_ID:
            return 0;
        default:
            // Any other reason with no protocol is treated as a failure. It is caught below and
            // ends the tunnel through the context's user, which runService set to this object.
            throw tavro::Exception("Unknown WSL callback reason {} with NULL protocol", static_cast<int>(reason));
        }
    } catch (const std::exception& e) {
        logger->critical("Unhandled exception in WS callback {}", e.what());
    } catch (...) {
        logger->critical("Unhandled unknown exception in WS callback");
    }
    // The failure ends this tunnel, not the service.
    if (self != nullptr) {
        self->ws_disconnect_server();
    } else if (wsi != nullptr) {
        if (auto* owner = static_cast<TLSConnection*>(lws_context_user(lws_get_context(wsi)))) {
            owner->ws_disconnect_server();
        }
    }
    // Returning -1 asks lws to close the handle that the failed callback was about.
    return -1;
}

void TLSConnection::cb_ws_client(lws* wsi, lws_callback_reasons reason, void* in, size_t len) {
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        m_connected = false;
        logger->warn("WS connection failed: {}", in != nullptr ? static_cast<const char*>(in) : "unknown error");
        ws_disconnect_server();
        break;
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
    case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
        break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        logger->info("WS connection established");
        // The handle from lws also arrives here, so sendQueuedPackets and the wake-up path use the
        // established connection.
        m_client_wsi = wsi;
        m_connected = true;
        Q_EMIT connected();
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        receiveFrame(wsi, static_cast<const uint8_t*>(in), len);
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        sendQueuedPackets(wsi);
        break;
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
        m_connected = false;
        const auto* bytes = static_cast<const uint8_t*>(in);
        // A close without a status reads as "no status received".
        const int code = bytes != nullptr && len >= 2 ? bytes[0] << 8 | bytes[1] : 1005;
        logger->warn("Peer init close with reason of shutdown code {}", code);
        if (bytes != nullptr && len > 2) {
            logger->debug("Reason for shutdown message {}",
                          std::string_view(reinterpret_cast<const char*>(bytes) + 2, len - 2));
        }
        ws_disconnect_server();
        break;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        // Comes on an internal handle: the packets go out on the established connection.
        if (m_connected && m_client_wsi != nullptr) {
            // The adapter reader's lws_cancel_service arrives here; asking for a writeable
            // callback gets its queued packets sent.
            requestWriteable(m_client_wsi);
        }
        break;
    case LWS_CALLBACK_CLIENT_CLOSED:
        m_connected = false;
        ws_disconnect_server();
        break;
    default:
        logger->debug("LWS callback event= {}", static_cast<int>(reason));
        break;
    }
}

void TLSConnection::receiveFrame(lws* wsi, const uint8_t* data, std::size_t length) {
    // The first piece of a message resets the buffer. A text frame is marked for discard, so only
    // binary frames reach the adapter.
    if (!m_rxInMessage) {
        m_rxLength = 0;
        m_rxDiscard = lws_frame_is_binary(wsi) == 0;
        m_rxInMessage = true;
    }
    if (!m_rxDiscard) {
        // maxPacket is 65535: with 65000 bytes held, a 1000-byte piece discards the whole message,
        // though its later pieces are still read until it ends.
        if (m_rxLength + length > m_rxBuffer.size()) {
            m_rxDiscard = true; // no IP packet is that long: the whole frame goes
        } else if (length > 0) {
            std::memcpy(m_rxBuffer.data() + m_rxLength, data, length);
            m_rxLength += length;
        }
    }
    // Waits for both the last fragment and the end of its payload. Pieces of 1400 and 600 bytes of
    // one frame reach the adapter once, as one 2000-byte packet.
    if (lws_is_final_fragment(wsi) == 0 || lws_remaining_packet_payload(wsi) != 0) {
        return;
    }
    m_rxInMessage = false;
    if (!m_rxDiscard) {
        // A write to an adapter that is gone is logged; the adapter reader then ends the tunnel.
        m_tunnel.writeData(m_rxBuffer.data(), m_rxLength);
    }
}

void TLSConnection::sendQueuedPackets(lws* wsi) {
    // Held while sending: dropping the oldest packet for a new one must not touch the one being written.
    std::lock_guard lock(m_ringMutex);
    for (;;) {
        // Each element is taken from the tail, oldest first. Its LWS_PRE bytes in front of data
        // let lws_write put the frame header there without copying.
        const auto* element = static_cast<const data_ring_t*>(lws_ring_get_element(m_ring_buff, nullptr));
        if (element == nullptr) {
            break;
        }
        const int written = lws_write(wsi, const_cast<uint8_t*>(element->data), element->data_size, LWS_WRITE_BINARY);
        // The element is consumed even when the write failed, so one bad packet is not retried
        // forever.
        if (lws_ring_consume(m_ring_buff, nullptr, nullptr, 1) != 1) {
            throw tavro::Exception("Failed to consume ringbuffer cell");
        }
        if (written < 1) {
            logger->warn("Failed to send a frame to websocket");
            break;
        }
        // When lws holds unsent bytes, the loop stops writing until the next writeable callback,
        // which the waiting-count check below asks for.
        if (lws_partial_buffered(wsi) != 0) {
            logger->debug("Some buffers choked. TLS? raw socket?");
            break;
        }
    }
    // Packets left behind, or added meanwhile by the reader, get another writeable callback.
    if (lws_ring_get_count_waiting_elements(m_ring_buff, nullptr) > 0) {
        requestWriteable(wsi);
    }
}

void TLSConnection::requestWriteable(lws* wsi) {
    const int result = lws_callback_on_writable(wsi);
    // 1 is success and 0 is only logged; any other result throws into callbackDispatcher, which
    // ends the tunnel.
    if (result == 0) {
        logger->warn("lws_callback_on_writable() did nothing");
    } else if (result != 1) {
        throw tavro::Exception("lws_callback_on_writable() failure");
    }
}

void TLSConnection::ws_disconnect_server() {
    logger->debug("ws_disconnect_server called");
    // Setting the flag before the wake-up makes the woken service loop break.
    m_terminated.store(true);
    // Called only while the context exists: from the service thread, or from the adapter reader, which the
    // service thread joins before it destroys the context.
    lws_cancel_service(m_lws_ctx);
}

void TLSConnection::utunReadThreadFunction(StopToken& token) {
    try {
        if (m_lws_ctx == nullptr) {
            throw tavro::Exception("The adapter reader needs the protocol context");
        }
        logger->debug("Thread for reading from utun is started");
        // waitForAny returns the index of the signalled handle: 0 for adapter data, 1 for the stop
        // event.
        const std::array<int, 2> fds = {m_tunnel.readWaitEvent(), token.stopEvent.fd()};
        for (;;) {
            // A busy adapter would win every wait: the flag is what ends the reader.
            const int result = token.stopRequested.load() ? 1 : platform::waitForAny(fds, -1);
            if (result == 1) {
                logger->debug("Thread for reading from utun is stopped");
                return;
            }
            if (result != 0) {
                throw tavro::Exception("WinTunReadThread: WaitForMultipleObjects. {}", WindowsErrorCode());
            }
            int queued = 0;
            bool adapterGone = false;
            {
                std::lock_guard lock(m_ringMutex);
                // Reads until the adapter has nothing more (size 0) or is gone. The lock is held
                // across the reads, so the sender never sees a half-filled element.
                while (!token.stopRequested.load()) {
                    // The packet is read into the free element at the head; only a packet that came drops the
                    // oldest one, so that a wake-up with nothing to read costs nothing.
                    void* start = nullptr;
                    std::size_t bytes = 0;
                    if (lws_ring_next_linear_insert_range(m_ring_buff, &start, &bytes) != 0 ||
                        bytes < sizeof(data_ring_t)) {
                        throw tavro::Exception("non-empty ring afterconsuming element.");
                    }
                    auto* element = static_cast<data_ring_t*>(start);
                    const std::optional<uint64_t> read = m_tunnel.readData(element->data, maxPacket);
                    if (!read) {
                        adapterGone = true;
                        break;
                    }
                    const uint64_t size = *read;
                    if (size == 0) {
                        break;
                    }
                    element->data_size = static_cast<std::size_t>(size);
                    // With 256 packets already waiting, the oldest is dropped before the new one
                    // is committed, so the queue stays at 256.
                    if (lws_ring_get_count_waiting_elements(m_ring_buff, nullptr) >= ringElements) {
                        lws_ring_consume(m_ring_buff, nullptr, nullptr, 1);
                    }
                    // The packet becomes visible to the sender only here, after its size is set.
                    lws_ring_bump_head(m_ring_buff, sizeof(data_ring_t));
                    ++queued;
                }
            }
            if (queued > 0) {
                // The service is woken once per batch, and only when a packet was queued.
                lws_cancel_service(m_lws_ctx);
            }
            // An adapter someone deleted (the error is logged) ends this tunnel, not the service.
            if (adapterGone) {
                ws_disconnect_server();
                return;
            }
        }
    } catch (const std::exception& e) {
        // The tunnel ends, not the service.
        logger->critical("Unhandled exception in thread {}", e.what());
        // Sets m_terminated and wakes the service thread, which joins this reader before
        // destroying the context it uses.
        ws_disconnect_server();
    }
}

} // namespace tlsconnection
