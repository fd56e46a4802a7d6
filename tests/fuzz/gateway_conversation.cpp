// A gateway conversation of up to 64 steps into the gateway engine over a transport double: messages from the
// gateway (every authorization kind, the device certificate store automatic or ready), the link closing or failing, the
// tunnel's outcomes, and the public entry points (second-factor code, token, terminal users) in between. Besides the
// sanitizers: an attempt ends at most once (a session drops the engine on a failure and moves on to the next host on a
// redirect); no secret (the password, the token, the tunnel's private keys) appears in any log line unless the input
// itself carried it; and the gateway's own secrets (the value of an "auth_token", "session_token" or "access_token"
// key in a frame, 8 characters or more, whether the frame parses or not) appear in no log line unless the input
// carried the same text elsewhere too.
#include "3fa/ThirdFactor.h"
#include "3fa/ThirdFactorRequests.h"
#include "FuzzInput.h"
#include "GatewayTransportDouble.h"
#include "NGFWAuthorization.h"
#include "X509cert/X509Certificate.h"
#include "platform/LogLine.h"

#include <QCoreApplication>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace {

constexpr std::string_view password = "Fz9-pa55-secret-Q";
constexpr std::string_view token = "sso-token-7c1e-secret";

// Every logger's lines, at every level, of the current input.
class Collected : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        text.append(message.payload.data(), message.payload.size());
        text += '\n';
    }
    void flush_() override {}
};

std::shared_ptr<Collected>& collected() {
    static auto sink = std::make_shared<Collected>();
    return sink;
}

std::string platformLines;

// The values of the gateway's secret keys in a frame's text, parsed or not: the text after `"key"`, white space,
// a colon, white space and a quote, up to the closing quote, an escape or the end of the frame.
void gatewaySecrets(const std::string& frame, std::vector<std::string>& found) {
    static const char* const keys[] = {"\"auth_token\"", "\"session_token\"", "\"access_token\""};
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (const char* key : keys) {
        const std::string_view name(key);
        for (std::size_t at = frame.find(name); at != std::string::npos; at = frame.find(name, at + 1)) {
            std::size_t i = at + name.size();
            while (i < frame.size() && isSpace(frame[i])) {
                ++i;
            }
            if (i >= frame.size() || frame[i] != ':') {
                continue;
            }
            ++i;
            while (i < frame.size() && isSpace(frame[i])) {
                ++i;
            }
            if (i >= frame.size() || frame[i] != '"') {
                continue;
            }
            const std::size_t begin = ++i;
            while (i < frame.size() && frame[i] != '"' && frame[i] != '\\') {
                ++i;
            }
            if (i - begin >= 8) {
                found.push_back(frame.substr(begin, i - begin));
            }
        }
    }
}

std::size_t occurrences(const std::string& text, const std::string& value) {
    std::size_t count = 0;
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 1)) {
        ++count;
    }
    return count;
}

// The device certificate store as the input wants it: automatic (a key, no certificate yet) or ready (an
// installed certificate); switched only when it differs from the last input's.
void storeState(bool ready) {
    static const X509Certificate device("CN=fuzz-device,O=Tavro", 365, X509Certificate::KeyType::EC);
    const bool isReady = third_factor::getState() == third_factor::State::Ready;
    if (ready == isReady) {
        return;
    }
    const QJsonObject reply = ready ? ThirdFactorRequests::setCert(device.getCertPem(), device.getPrivateKeyPem())
                                    : ThirdFactorRequests::resetToAutoMode("");
    FUZZ_CHECK(reply.value("status").toBool());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view text) {
        platformLines.append(text);
        platformLines += '\n';
    });
    if (qEnvironmentVariableIsEmpty("TAVRO_STATE_DIR")) {
        char folder[] = "/tmp/fuzz-gateway-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        qputenv("TAVRO_STATE_DIR", folder);
    }
    new QCoreApplication(*argc, *argv); // lives as long as the process
    third_factor::readOrCreate("");     // the device certificate store in automatic mode
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
        logger->sinks().push_back(collected());
        logger->set_level(spdlog::level::trace);
    });
    return 0;
}

// Plays the input's conversation: every line logged. `secrets` gets the keys the engine made, `tokens` the values
// of the gateway's secret keys in the frames it sent.
std::string converse(const std::string& input, std::vector<std::string>& secrets, std::vector<std::string>& tokens) {
    FuzzInput in(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    collected()->text.clear();
    platformLines.clear();
    int ends = 0;
    {
        tavro::test::GatewayTransportDoubles transports;
        NGFWAuthorization engine(nullptr, GatewayTimings{}, transports.factory());
        // As a session does: a failure drops the engine; a move to another host probes that host with it.
        bool dropped = false, moveOn = false;
        QObject::connect(&engine, &NGFWAuthorization::failed, [&](const std::string&, qint64, bool) {
            ++ends;
            dropped = true;
        });
        QObject::connect(&engine, qOverload<bool>(&NGFWAuthorization::redirectRequest), [&](bool) {
            ++ends;
            moveOn = true;
        });
        QObject::connect(&engine, qOverload<const QUrl&>(&NGFWAuthorization::redirectRequest), [&](const QUrl&) {
            ++ends;
            moveOn = true;
        });
        QObject::connect(&engine, &NGFWAuthorization::updateRequired, [&](const QUrl&) {
            ++ends;
            dropped = true;
        });
        QObject::connect(
            &engine, &NGFWAuthorization::startWireguard,
            [&](const QJsonObject&, const std::string& secretKey, uint32_t) { secrets.push_back(secretKey); });
        QObject::connect(&engine, &NGFWAuthorization::startTLS,
                         [&](const QJsonObject&, const std::string&, const std::string& privateKey, uint32_t) {
                             secrets.push_back(privateKey);
                         });

        const uint8_t start = in.byte();
        storeState(start & 0x80);
        switch (start & 3) {
        case 0:
            engine.initPasswordAuthorization("alice", password);
            break;
        case 1:
            engine.initDeviceVpnAuthorization();
            break;
        case 2:
            engine.initSSOAuthorization("EXAMPLE.TEST");
            break;
        default:
            engine.initTerminalAuthorization();
            break;
        }
        const auto probeHost = [&](const char* host) {
            engine.sendHttpsRequest(QUrl(host), start & 4);
            if (auto* probe = transports.last(); probe && !dropped) {
                static const int statuses[] = {404, 200, 302, 0};
                probe->answerProbe(statuses[(start >> 3) & 3],
                                   (start & 0x20) ? std::optional<QByteArray>("https://other.test/") : std::nullopt);
            }
            if (auto* transport = transports.last(); transport && transport->opened() && !(start & 0x40)) {
                transport->accept();
            }
        };
        probeHost("gateway.test");
        for (int step = 0; step < 64 && !in.empty() && !dropped; ++step) {
            FUZZ_CHECK(ends <= 1);
            if (moveOn) {
                moveOn = false;
                ends = 0;
                probeHost("next.test");
                continue;
            }
            const uint8_t op = in.byte();
            auto* transport = transports.last();
            switch (op % 16) {
            case 6:
                if (transport) {
                    transport->receiveBinary(QByteArray::fromStdString(in.piece(512)));
                }
                break;
            case 7:
                engine.send2FACredits(in.piece(32));
                break;
            case 8:
                engine.sendToken(op & 0x80 ? token : in.piece(64));
                break;
            case 9: {
                const std::string server = in.piece(40), user = in.piece(40), domain = in.piece(40), id = in.piece(40);
                engine.sendAuthTerminalUserRequest(server, user, domain, id);
                break;
            }
            case 10: {
                const std::string server = in.piece(40), user = in.piece(40), domain = in.piece(40), id = in.piece(40);
                engine.sendUnauthTerminalUserRequest(server, user, domain, id);
                break;
            }
            case 11:
                if (transport) {
                    static const QWebSocketProtocol::CloseCode codes[] = {
                        QWebSocketProtocol::CloseCodeNormal, QWebSocketProtocol::CloseCodeAbnormalDisconnection,
                        QWebSocketProtocol::CloseCodePolicyViolated, QWebSocketProtocol::CloseCodeGoingAway};
                    transport->peerCloses(codes[(op >> 4) & 3], QString::fromStdString(in.piece(64)));
                }
                break;
            case 12:
                if (transport) {
                    transport->fail(op & 0x10 ? QAbstractSocket::RemoteHostClosedError
                                              : QAbstractSocket::SslHandshakeFailedError,
                                    QStringLiteral("link failed"));
                }
                break;
            case 13:
                if (transport) {
                    transport->answerPing();
                }
                break;
            case 14:
                switch ((op >> 4) % 7) {
                case 0:
                    engine.onWireguardCompleted();
                    break;
                case 1:
                    engine.onWireguardError();
                    break;
                case 2:
                    engine.onTLSConnectionCompleted();
                    break;
                case 3:
                    engine.onTLSConnectionClosed();
                    break;
                case 4:
                    engine.onTunnelCreationFailed("no adapter");
                    break;
                case 5:
                    engine.onFailedSetRoutes();
                    break;
                default:
                    engine.onWireguardStatistic(wireguard::wgstats{});
                    break;
                }
                break;
            case 15:
                QCoreApplication::processEvents();
                break;
            default:
                if (transport) {
                    const std::string frame = in.piece(4096);
                    gatewaySecrets(frame, tokens);
                    transport->receive(QString::fromStdString(frame));
                }
                break;
            }
        }
        if (!dropped) {
            QCoreApplication::processEvents();
        }
        FUZZ_CHECK(ends <= 1);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return collected()->text + platformLines;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> secrets = {std::string(password), std::string(token)};
    std::vector<std::string> tokens;
    const std::string logged = converse(input, secrets, tokens);
    for (const auto& secret : secrets) {
        // A key's text, or for a PEM key one line of its body; never what the input itself carried.
        std::string probe = secret;
        if (const auto begin = secret.find("-----\n"); begin != std::string::npos) {
            probe = secret.substr(begin + 6, 40);
        }
        if (probe.size() >= 8 && input.find(probe) == std::string::npos) {
            if (logged.find(probe) != std::string::npos) {
                std::fprintf(stderr, "a secret was logged: %s\n", probe.c_str());
            }
            FUZZ_CHECK(logged.find(probe) == std::string::npos);
        }
    }
    for (const auto& value : tokens) {
        // Exempt only when the input carried the same text elsewhere than as such a key's value (another field, an
        // entry point's argument may be logged).
        const auto asSecret =
            static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), [&](const std::string& other) {
                return other.find(value) != std::string::npos;
            }));
        if (occurrences(input, value) > asSecret || logged.find(value) == std::string::npos) {
            continue;
        }
        // The text may be the log's own (a token "beginning {"): the same conversation with another text of the
        // same length in its place must log it as well.
        std::string other = input;
        for (std::size_t at = other.find(value); at != std::string::npos; at = other.find(value, at + value.size())) {
            for (std::size_t i = at; i < at + value.size(); ++i) {
                other[i] = other[i] == 'Q' ? 'Z' : 'Q';
            }
        }
        std::vector<std::string> otherSecrets, otherTokens;
        if (converse(other, otherSecrets, otherTokens).find(value) == std::string::npos) {
            const std::size_t at = logged.find(value);
            const std::size_t begin = logged.rfind('\n', at);
            const std::string line =
                logged.substr(begin == std::string::npos ? 0 : begin + 1, logged.find('\n', at) - begin - 1);
            std::fprintf(stderr, "a token of the gateway was logged: %s\nin: %s\n", value.c_str(), line.c_str());
            FUZZ_CHECK(logged.find(value) == std::string::npos);
        }
    }
    return 0;
}
