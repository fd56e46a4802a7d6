#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <cstdint>

namespace wireguard {

// The tunnel's statistics as the engine reports them; travels to the client as a JSON object.
struct wgstats {
    int64_t time_since_last_handshake = 0;
    uint64_t tx_bytes = 0;
    uint64_t rx_bytes = 0;
    float estimated_loss = 0;
    int32_t estimated_rtt = 0;

    wgstats() = default;
    // Reads the five keys; a missing key gives 0.
    explicit wgstats(const QJsonObject& object);

    QJsonObject toJsonObject() const;
};

} // namespace wireguard

Q_DECLARE_METATYPE(wireguard::wgstats)
