#include "Wireguard/Windows/Tunnel_Windows.h"

#include "Exception.h"
#include "LogBudget.h"
#include "Logger.h"
#include "Wireguard/Windows/DNSConfig_Windows.h"
#include "Wireguard/Windows/NetworkProfiles_Windows.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/Rtnetlink.h"

#include <set>

TAVRO_UNIT_LOGGER(logger);

namespace {

// Every packet from the gateway may be refused (its inner packet is anyone's behind the gateway): the lines about
// them have a kind of their own, so that a flood of them holds back none of the adapter's other lines.
const LogBudget::Kind droppedPacketLines{"dropped packets", "Tunnel_Windows", 32, "",
                                         "{} more lines about dropped packets were not logged one by one"};

bool mayLogDroppedPacket() {
    return logger->should_log(spdlog::level::debug) && LogBudget::shared().take(droppedPacketLines);
}

// The packets one write stands for: a super-packet's segments, or one.
uint64_t packetsIn(std::size_t length, const platform::PacketOffload& offload) {
    if (offload.segmentation == platform::PacketOffload::Segmentation::None || offload.segmentSize == 0 ||
        length <= offload.headerLength) {
        return 1;
    }
    return (length - offload.headerLength + offload.segmentSize - 1) / offload.segmentSize;
}

} // namespace

std::string interfaceGuidText(const QUuid& guid) {
    return guid.toString(QUuid::WithBraces).toUpper().toStdString();
}

Tunnel::Tunnel(uint32_t ipv4, int prefix, bool offloads) : m_ipv4(ipv4), m_prefix(prefix) {
    logger->info("Creating tunnel with IP {} and prefix {}", ipv4, prefix);
    logger->info("Wintun session creating.");

    m_adapter = platform::TunDevice(adapterName, offloads);
    if (!m_adapter.valid()) {
        throw tavro::Exception("Adapter create failed. {}", WindowsErrorCode());
    }
    if (offloads && !m_adapter.offloads()) {
        logger->info("The adapter moves one packet at a time: the system refused its offloads ({})",
                     m_adapter.offloadRefusal());
    }
    const uint32_t version = platform::tunDriverVersion(m_adapter.name());
    logger->info("Wintun v{}.{} loaded", (version >> 16) & 0xff, version & 0xff);
    m_luid = m_adapter.ifIndex();

    // No IPv6 on the tunnel: its router solicitations would only be noise for the gateway.
    if (!platform::disableIpv6(m_adapter.name())) {
        logger->debug("IPv6 stays enabled on the adapter. {}", WindowsErrorCode());
    }

    const uint32_t status = platform::addIpv4Address(m_luid, ipv4, prefix);
    if (status != platform::win32::Success && status != platform::win32::ObjectAlreadyExists) {
        throw tavro::Exception("Failed to set IP address for wintun adapter. status = {}. {}", status,
                               WindowsErrorCode());
    }

    m_guid = QUuid::createUuid();
    // The adapter's GUID names it to readers of the interface list (the diagnostics among them).
    if (platform::setLinkAlias(m_luid, interfaceGuidText(m_guid)) != platform::win32::Success) {
        logger->debug("The adapter keeps no GUID alias. {}", WindowsErrorCode());
    }

    const platform::LinkChangeStatus link = platform::setLinkMtuAndUp(m_luid, mtu);
    if (link.read != 0) {
        throw tavro::Exception("Failed to get wintun interface entry: {}", link.read);
    }
    if (link.write != 0) {
        throw tavro::Exception("Failed to set wintun interface MTU: {}", link.write);
    }

    m_readWaitEvent = m_adapter.fd();
    logger->info("Wintun session created. Adapter GUID: {}", interfaceGuidText(m_guid));
}

Tunnel::~Tunnel() {
    logger->trace("~Tunnel");
    m_adapter.close();
    try {
        if (!deleteRegistryNetworkProfilesByDescription(adapterName)) {
            logger->warn("An error occurred while deleting registry entries");
        }
    } catch (const std::exception& e) {
        logger->error("Failed to delete the adapter's network profiles: {}", e.what());
    }
    // The interface's TCP/IP key goes with the adapter, as the system drops it with a removed adapter: each
    // adapter has a new GUID, so a key left behind would never be used again and the hive would grow by one key
    // per connection, for good.
    try {
        const auto key = platform::openRegistryPath(DNSConfig::interfaceKeyPath(m_guid));
        key->remove(QString());
        key->sync();
        if (key->status() != QSettings::NoError) {
            logger->warn("The adapter's interface key could not be removed: {}", static_cast<int>(key->status()));
        }
    } catch (const std::exception& e) {
        logger->error("Failed to remove the adapter's interface key: {}", e.what());
    }
    logger->info("Wintun adapter closed");
}

int Tunnel::removeStaleInterfaceKeys() {
    const auto links = platform::linkTable();
    if (!links) {
        // Without the interface list every key would look stale: keep them all.
        logger->warn("Stale interface keys are kept: the interfaces cannot be listed. {}", WindowsErrorCode());
        return 0;
    }
    std::set<QUuid> present;
    for (const auto& link : *links) {
        if (const QUuid guid = QUuid::fromString(QString::fromStdString(link.alias)); !guid.isNull()) {
            present.insert(guid);
        }
    }
    int removed = 0;
    try {
        const auto interfaces = platform::openRegistryPath(DNSConfig::interfacesKeyPath());
        for (const QString& name : interfaces->childGroups()) {
            const QUuid guid = QUuid::fromString(name);
            // Only keys named by a GUID are adapters' keys.
            if (guid.isNull() || present.count(guid) != 0) {
                continue;
            }
            interfaces->remove(name);
            ++removed;
            logger->info("Removed the interface key of a gone adapter: {}", name.toStdString());
        }
        interfaces->sync();
        if (interfaces->status() != QSettings::NoError) {
            logger->warn("Stale interface keys could not be removed: {}", static_cast<int>(interfaces->status()));
        }
    } catch (const std::exception& e) {
        logger->error("Failed to remove stale interface keys: {}", e.what());
    }
    return removed;
}

std::optional<uint64_t> Tunnel::readData(uint8_t* buffer, uint64_t capacity) {
    platform::PacketOffload ignored;
    return readData(buffer, capacity, ignored);
}

std::optional<uint64_t> Tunnel::readData(uint8_t* buffer, uint64_t capacity, platform::PacketOffload& offload) {
    const long length = m_adapter.read(buffer, capacity, offload);
    if (length < 0) {
        logger->error("Failed to read packet from wintun interface: {}", WindowsErrorCode());
        return std::nullopt;
    }
    if (static_cast<uint64_t>(length) > capacity) {
        throw tavro::Exception("Received packet is larger than the buffer");
    }
    return static_cast<uint64_t>(length);
}

bool Tunnel::writeData(const uint8_t* packet, uint64_t length, const platform::PacketOffload& offload) {
    const platform::PacketPart whole{packet, static_cast<std::size_t>(length)};
    return writeData(&whole, 1, offload);
}

bool Tunnel::writeData(const platform::PacketPart* parts, std::size_t count, const platform::PacketOffload& offload) {
    const platform::TunDevice::WriteResult result = m_adapter.write(parts, count, offload);
    if (result == platform::TunDevice::WriteResult::Written) {
        return true;
    }
    if (result == platform::TunDevice::WriteResult::Failed) {
        logger->error("Packet write failed. {}", WindowsErrorCode());
        return false;
    }
    // The packet is lost as the network loses one; the tunnel goes on.
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        length += parts[i].size;
    }
    m_dropped.fetch_add(packetsIn(length, offload), std::memory_order_relaxed);
    if (!mayLogDroppedPacket()) {
        return true;
    }
    switch (result) {
    case platform::TunDevice::WriteResult::QueueFull:
        logger->debug("Buffer overflow");
        break;
    case platform::TunDevice::WriteResult::Rejected:
        logger->debug("Dropped a packet of {} bytes that the adapter does not accept", length);
        break;
    default:
        logger->debug("Dropped a packet of {} bytes: the adapter is down", length);
        break;
    }
    return true;
}
