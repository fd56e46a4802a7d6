#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Splits one fuzzer input into the choices and pieces a harness needs, in order; past the end every read gives
// zero or empty, so any input is a valid script.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_offset >= m_size; }
    std::size_t remaining() const { return m_size - m_offset; }

    uint8_t byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }

    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return value;
    }

    // A piece of up to `limit` bytes, its length taken from the next two bytes.
    std::string piece(std::size_t limit) {
        std::size_t length = static_cast<std::size_t>(byte()) << 8;
        length |= byte();
        return take(length % (limit + 1));
    }

    // The bytes up to the next `separator` (dropped) or the end.
    std::string until(char separator) {
        std::string text;
        while (m_offset < m_size) {
            const char c = static_cast<char>(m_data[m_offset++]);
            if (c == separator) {
                break;
            }
            text.push_back(c);
        }
        return text;
    }

    std::string take(std::size_t length) {
        if (length > remaining()) {
            length = remaining();
        }
        std::string text(reinterpret_cast<const char*>(m_data + m_offset), length);
        m_offset += length;
        return text;
    }

    std::string rest() { return take(remaining()); }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

// A broken invariant is a finding like a sanitizer report: say which and stop with a crash libFuzzer saves.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #condition);                   \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)
