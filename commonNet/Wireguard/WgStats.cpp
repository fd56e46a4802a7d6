/*
 * Converts the engine's tunnel statistics between the struct and a JSON object. The constructor
 * reads the five keys, and toJsonObject writes the same five keys back. The unsigned byte counters
 * stay JSON integers while they fit a signed 64-bit value.
 */
#include "Wireguard/WgStats.h"

#include <limits>

namespace wireguard {

namespace {

// Counters beyond the signed 64-bit range can only be carried as a JSON double.
QJsonValue counterValue(uint64_t value) {
    // Example: 9223372036854775807 still goes out as an integer, but 9223372036854775808 goes out
    // as a double, which keeps only about 53 bits of precision.
    if (value > static_cast<uint64_t>(std::numeric_limits<qint64>::max())) {
        return QJsonValue(static_cast<double>(value));
    }
    return QJsonValue(static_cast<qint64>(value));
}

} // namespace

wgstats::wgstats(const QJsonObject& object)
    : time_since_last_handshake(object.value("time_since_last_handshake").toInteger()),
      tx_bytes(static_cast<uint64_t>(object.value("tx_bytes").toInteger())),
      rx_bytes(static_cast<uint64_t>(object.value("rx_bytes").toInteger())),
      estimated_loss(static_cast<float>(object.value("estimated_loss").toDouble())),
      estimated_rtt(static_cast<int32_t>(object.value("estimated_rtt").toInteger())) {}

QJsonObject wgstats::toJsonObject() const {
    return QJsonObject{
        {"time_since_last_handshake", QJsonValue(static_cast<qint64>(time_since_last_handshake))},
        {"tx_bytes", counterValue(tx_bytes)},
        {"rx_bytes", counterValue(rx_bytes)},
        {"estimated_loss", QJsonValue(static_cast<double>(estimated_loss))},
        {"estimated_rtt", QJsonValue(static_cast<qint64>(estimated_rtt))},
    };
}

} // namespace wireguard
