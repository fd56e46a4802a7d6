#pragma once

#include "JKThread.h"
#include "Wireguard/Routes.h"
#include "Wireguard/Windows/DNSConfig_Windows.h"
#include "Wireguard/Windows/Tunnel_Windows.h"

#include <QJsonObject>
#include <QObject>
#include <array>
#include <atomic>
#include <cstdint>
#include <libwebsockets.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tlsconnection {

// What a tunnel is built from; the views must stay valid during construction.
struct TLSInitInfo {
    std::string_view certPem;
    std::string_view keyPem;
    std::string_view host;   // the name the data server's certificate must carry; Host, Origin and SNI
    uint32_t serverIPv4 = 0; // host byte order
    uint16_t serverPort = 0;
    uint32_t tunnelIPv4 = 0; // host byte order
    int32_t tunnelPrefix = 0;
    std::string_view dns;
    std::string_view dnsSuffix;
    std::string_view controlHost; // the gateway's host on the control channel; may be empty
};

// Reconnection and idle policy: tests shorten it.
struct TLSPolicy {
    std::vector<uint32_t> retryDelaysMs{1000, 2000, 3000, 4000, 5000};
    uint16_t retries = 5;
    uint16_t pingAfterSeconds = 3;
    uint16_t hangUpAfterSeconds = 10;
    uint8_t jitterPercent = 20;
};

// One ring element: a packet with room in front for the frame header, so that it is sent where it lies.
struct data_ring_t {
    std::size_t data_size;
    uint8_t reserved[LWS_PRE];
    uint8_t data[65536];
};

// One TLS packet tunnel: the adapter with the tunnel address and DNS values, a WebSocket over TLS to the data
// server with the device's tunnel certificate, one IP packet per binary frame both ways. start() runs it on two
// threads (the protocol's service thread and the adapter reader); whatever ends it (the server, the network, the
// idle check, a failure, destruction) ends in exactly one disconnected(). An ended tunnel is not restarted.
class TLSConnection : public QObject {
    Q_OBJECT

public:
    // Builds a tunnel from the gateway's "tunnel_tls" answer. Throws tavro::Exception.
    static std::shared_ptr<TLSConnection> create(const QJsonObject& message, const std::string& certPem,
                                                 const std::string& keyPem, uint32_t serverIPv4,
                                                 const std::string& controlHost = {}, TLSPolicy policy = {});

    // Brings the adapter up. Throws tavro::Exception.
    explicit TLSConnection(const TLSInitInfo& info, TLSPolicy policy = {});
    // Ends the tunnel and joins both threads; the adapter goes with the object.
    ~TLSConnection() override;
    TLSConnection(const TLSConnection&) = delete;
    TLSConnection& operator=(const TLSConnection&) = delete;

    // Starts the service thread; once per object.
    void start();
    bool setRoutes(const tavro_routes::RouteList& routes);

    static constexpr std::size_t ringElements = 256;
    static constexpr std::size_t maxPacket = 65535;

Q_SIGNALS:
    // Both come from the service thread.
    void connected();
    void disconnected();

private:
    struct RetryTimer {
        lws_sorted_usec_list_t sul; // first: the timer callback gets its address
        TLSConnection* self;
    };

    static int callbackDispatcher(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
    static void retryCallback(lws_sorted_usec_list_t* sul);
    void cb_ws_client(lws* wsi, lws_callback_reasons reason, void* in, size_t len);
    void wsocketReadThreadFunction(StopToken& token);
    void runService();
    void utunReadThreadFunction(StopToken& token);
    void try_connect();
    void ws_disconnect_server();
    void sendQueuedPackets(lws* wsi);
    void requestWriteable(lws* wsi);
    void receiveFrame(lws* wsi, const uint8_t* data, std::size_t length);

    std::string m_cert;
    std::string m_key;
    std::string m_host;
    std::string m_serverAddress;
    uint16_t m_serverPort = 0;
    Tunnel m_tunnel;
    DNSConfig m_dnsConfig;
    lws* m_client_wsi = nullptr;
    tavro_routes::TunnelRoutes m_routes;
    std::atomic<bool> m_terminated{false};
    std::mutex m_ringMutex;
    std::mutex m_ctxMutex;
    lws_ring* m_ring_buff = nullptr;
    lws_context* m_lws_ctx = nullptr;
    JKThread m_wsocketReadThread;
    RetryTimer m_retrySul{};
    uint16_t m_retryCount = 0;

    TLSPolicy m_policy;
    lws_retry_bo_t m_retryPolicy{};
    std::array<lws_protocols, 2> m_protocols{};
    // Set at establishment, cleared when the connection ends; the handle alone outlives the connection.
    bool m_connected = false;
    // One frame, reassembled from its fragments and partial deliveries.
    std::vector<uint8_t> m_rxBuffer;
    std::size_t m_rxLength = 0;
    bool m_rxInMessage = false;
    bool m_rxDiscard = false;
};

} // namespace tlsconnection
