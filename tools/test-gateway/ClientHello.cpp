/*
 * Reads a TLS record header and the ClientHello handshake inside it, to pull out the requested
 * server name and the ALPN protocol list. A private bounds-checked big-endian Reader walks the
 * nested length-prefixed fields. Its sub() carves out a child reader, so an inner length can never
 * run past the field that encloses it. incomplete is set only while the 5-byte header or the full
 * record has not arrived, so the caller can wait for more bytes; malformed data returns nothing
 * with incomplete left false.
 */
#include "ClientHello.h"

#include <cstdint>

namespace testgateway {

namespace {

// Bounds-checked big-endian reader.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // Builds the value most significant byte first. For example, bytes 0x01 0x02 with bytes = 2
    // give 0x0102. On failure the offset is left where it was.
    bool read(size_t bytes, uint32_t& value) {
        if (m_offset + bytes > m_size) {
            return false;
        }
        value = 0;
        for (size_t i = 0; i < bytes; ++i) {
            value = (value << 8) | m_data[m_offset++];
        }
        return true;
    }
    bool skip(size_t bytes) {
        if (m_offset + bytes > m_size) {
            return false;
        }
        m_offset += bytes;
        return true;
    }
    // The child reader sees exactly the next bytes bytes, and this reader moves past them whether
    // or not the child reads them all.
    bool sub(size_t bytes, Reader& out) {
        if (m_offset + bytes > m_size) {
            return false;
        }
        out = Reader(m_data + m_offset, bytes);
        m_offset += bytes;
        return true;
    }
    const uint8_t* here() const { return m_data + m_offset; }
    bool atEnd() const { return m_offset >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

} // namespace

std::optional<ClientHello> parseClientHello(const QByteArray& bytes, bool& incomplete) {
    incomplete = false;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    if (bytes.size() < 5) {
        incomplete = true;
        return std::nullopt;
    }
    // 0x16 is the TLS handshake content type. Bytes 3 and 4 hold the record length. For example,
    // header 16 03 01 00 2a means a 42-byte record, so 47 bytes are needed in all.
    if (data[0] != 0x16) {
        return std::nullopt;
    }
    const size_t recordLength = (size_t{data[3]} << 8) | data[4];
    if (static_cast<size_t>(bytes.size()) < 5 + recordLength) {
        incomplete = true;
        return std::nullopt;
    }
    Reader record(data + 5, recordLength);
    uint32_t type = 0;
    uint32_t length = 0;
    uint32_t size = 0;
    Reader hello(nullptr, 0);
    // Handshake type 1 with a 3-byte length. The checks then skip the 2-byte version and 32-byte
    // random, the session id (1-byte length), the cipher suites (2-byte length) and the
    // compression methods (1-byte length). Any shortfall rejects the bytes.
    if (!record.read(1, type) || type != 1 || !record.read(3, length) || !record.sub(length, hello) ||
        !hello.skip(2 + 32) || !hello.read(1, size) || !hello.skip(size) || !hello.read(2, size) || !hello.skip(size) ||
        !hello.read(1, size) || !hello.skip(size)) {
        return std::nullopt;
    }
    ClientHello result;
    Reader extensions(nullptr, 0);
    // A hello with no extensions block is still accepted, with both fields empty.
    if (!hello.read(2, size) || !hello.sub(size, extensions)) {
        return result;
    }
    while (!extensions.atEnd()) {
        uint32_t extensionType = 0;
        Reader body(nullptr, 0);
        // A truncated extension header or body rejects the whole hello, even if a name was already
        // found.
        if (!extensions.read(2, extensionType) || !extensions.read(2, size) || !extensions.sub(size, body)) {
            return std::nullopt;
        }
        // Extension 0 is server_name. Only its first entry is read, and only when that entry is a
        // host name (type 0). A malformed body just leaves serverName unset.
        if (extensionType == 0) {
            uint32_t listLength = 0;
            uint32_t nameType = 0;
            uint32_t nameLength = 0;
            if (body.read(2, listLength) && body.read(1, nameType) && nameType == 0 && body.read(2, nameLength)) {
                const uint8_t* name = body.here();
                if (body.skip(nameLength)) {
                    result.serverName = QByteArray(reinterpret_cast<const char*>(name), nameLength);
                }
            }
        } else if (extensionType == 16) {
            uint32_t listLength = 0;
            Reader list(nullptr, 0);
            if (body.read(2, listLength) && body.sub(listLength, list)) {
                while (!list.atEnd()) {
                    uint32_t protocolLength = 0;
                    if (!list.read(1, protocolLength)) {
                        break;
                    }
                    const uint8_t* protocol = list.here();
                    if (!list.skip(protocolLength)) {
                        break;
                    }
                    result.alpn.append(QByteArray(reinterpret_cast<const char*>(protocol), protocolLength));
                }
            }
        }
    }
    return result;
}

} // namespace testgateway
