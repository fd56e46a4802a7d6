#include "TransportCipher.h"
#include "Crypto.h"
#include "Session.h"
#include "Wire.h"

#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using wgengine::CipherCtx;
using wgengine::Session;
using wgengine::TransportCipher;
using wgtest::Bytes;

struct Form {
    std::string name;
    CipherCtx sealer;
    CipherCtx opener;
};

// The direct calls into the provider and the EVP form they fall back to must be interchangeable: the same
// datagram for every size (empty, partial and whole blocks, the largest packet), each opening what the other
// sealed, both refusing a changed tag, cipher text or counter. The contexts are reused from message to
// message as a session reuses its own, and the datagrams are checked against the handshake's one-shot AEAD.
TEST(WgTransportCipher, DirectAndEvpFormsAreInterchangeable) {
    wgengine::Key key;
    for (std::size_t i = 0; i < key.size(); ++i) {
        key.bytes[i] = uint8_t(0xa0 + i);
    }
    Form forms[] = {{"direct", TransportCipher::create(), TransportCipher::create()},
                    {"EVP", TransportCipher::createEvp(), TransportCipher::createEvp()}};
    for (Form& form : forms) {
        ASSERT_TRUE(form.sealer && form.opener) << form.name;
        ASSERT_TRUE(form.sealer->loadSealKey(key) && form.opener->loadOpenKey(key)) << form.name;
    }
    // Without the direct form this test would compare the fallback with itself.
    ASSERT_TRUE(forms[0].sealer->direct() && forms[0].opener->direct());
    ASSERT_FALSE(forms[1].sealer->direct() || forms[1].opener->direct());

    constexpr uint32_t remoteIndex = 0x11223344;
    for (const std::size_t size : {0, 1, 15, 16, 17, 1420, 1421, 65535}) {
        const uint64_t counter = 0x0102030405060708ull + size;
        Bytes packet(size);
        for (std::size_t i = 0; i < size; ++i) {
            packet[i] = uint8_t(i * 7 + 3);
        }
        Bytes padded = packet;
        padded.resize(Session::sealedSize(size) - wgengine::wire::transport::minSize, 0);
        Bytes expected(Session::sealedSize(size));
        wgengine::wire::store32(expected.data(), wgengine::wire::typeTransport);
        wgengine::wire::store32(expected.data() + wgengine::wire::transport::receiver, remoteIndex);
        wgengine::wire::store64(expected.data() + wgengine::wire::transport::counter, counter);
        ASSERT_TRUE(wgengine::crypto::aeadSeal(key.data(), counter, padded, {},
                                               expected.data() + wgengine::wire::transport::header));

        Bytes changedTag = expected;
        changedTag.back() ^= 0x01;
        Bytes changedText = expected;
        changedText[wgengine::wire::transport::header] ^= 0x80; // the tag when there is no text
        Bytes changedCounter = expected;
        changedCounter[wgengine::wire::transport::counter] ^= 0x01;

        for (Form& form : forms) {
            const std::string what = form.name + ", " + std::to_string(size) + " bytes";
            Bytes datagram(expected.size(), 0xee);
            ASSERT_TRUE(
                Session::sealTransport(form.sealer.get(), remoteIndex, counter, packet.data(), size, datagram.data()))
                << what;
            EXPECT_EQ(datagram, expected) << what;

            Bytes opened(padded.size() + 1, 0xee);
            EXPECT_TRUE(Session::openTransport(form.opener.get(), expected.data(), expected.size(), opened.data()))
                << what;
            EXPECT_EQ(Bytes(opened.begin(), opened.end() - 1), padded) << what;
            EXPECT_EQ(opened.back(), 0xee) << what << ": wrote past the text";
            for (const Bytes* bad : {&changedTag, &changedText, &changedCounter}) {
                EXPECT_FALSE(Session::openTransport(form.opener.get(), bad->data(), bad->size(), opened.data()))
                    << what;
            }
        }
    }

    // A pooled context goes from sealing to opening when a batch of the other direction takes it.
    for (Form& form : forms) {
        Bytes datagram(Session::sealedSize(100));
        const Bytes packet(100, 0x42);
        ASSERT_TRUE(Session::sealTransport(form.sealer.get(), remoteIndex, 9, packet.data(), 100, datagram.data()));
        ASSERT_TRUE(form.sealer->loadOpenKey(key)) << form.name;
        Bytes opened(datagram.size() - wgengine::wire::transport::minSize);
        EXPECT_TRUE(Session::openTransport(form.sealer.get(), datagram.data(), datagram.size(), opened.data()))
            << form.name;
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 100), packet) << form.name;
    }
}

} // namespace
