/*
 * Turns each message the service sends back to the command-line client into a log line or printed
 * text, and decides whether that message ends the run and with which exit code. handle reads the
 * type and picks a branch. Some branches hand the whole message to collectResult or
 * printStatusReply, whose int return becomes the exit code. Messages that end nothing yield an
 * empty optional, and the run goes on waiting. Types this switch does not list throw.
 */
#include "CliReplies.h"

#include "Exception.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Logger.h"
#include "StringHelper.h"

#include <QJsonDocument>
#include <cstdio>
#include <iostream>

// The replies are the authorization page's output in command mode: they are logged under its name.
TAVRO_NAMED_LOGGER(logger, "ProfileAuthorization");

namespace {

// Logged texts carry no private key, whichever member holds one.
std::string compact(const QJsonObject& object) {
    return StringHelper::getObfuscatedMessage(object, {});
}

// Reads a member as text in the local 8-bit encoding, the form the logger and std streams take; a
// missing or non-string member gives an empty string.
std::string text(const QJsonObject& message, const char* key) {
    return message.value(key).toString().toLocal8Bit().toStdString();
}

// The third-factor replies: the text on stdout for success, on stderr for failure.
int printStatusReply(const QJsonObject& message) {
    // A reply without a status member counts as a failure, so the run exits with 1.
    const bool status = message.value(MessageKeys::status).toBool(false);
    std::ostream& out = status ? std::cout : std::cerr;
    // The leading newline puts the reply on its own line even when earlier output did not end with
    // one.
    out << '\n' << text(message, MessageKeys::message) << '\n';
    out.flush();
    return status ? 0 : 1;
}

// The service's own code becomes the exit code, so a script sees 0 only for code 0.
int collectResult(const QJsonObject& message) {
    logger->debug("Received diagnostics response: {}", compact(message));
    // A missing code reads as 0 and is logged as a success with the output path; for example code
    // 1 is logged as a warning and the run exits with 1.
    const int code = message.value(MessageKeys::code).toInt();
    switch (code) {
    case 0:
        logger->info("{} {}", text(message, MessageKeys::message), text(message, MessageKeys::outputPath));
        break;
    case 1:
        logger->warn("{}", text(message, MessageKeys::message));
        break;
    case 2:
        logger->info("{}", text(message, MessageKeys::message));
        break;
    case 3:
        logger->critical("{}", text(message, MessageKeys::message));
        break;
    // Codes outside 0 to 3 log nothing but are still returned as the exit code.
    default:
        break;
    }
    return code;
}

} // namespace

namespace CliReplies {

std::optional<int> handle(const QJsonObject& message, bool collectRequested) {
    // A missing type reads as 0 and is then matched like any other value.
    const int type = message.value(MessageKeys::type).toInt();
    const QJsonValue reply = message.value(MessageKeys::message);
    switch (static_cast<MessageType>(type)) {
    case MessageType::DeviceVpnConfig:
        logger->info("DeviceVpn config: {}", compact(message.value(MessageKeys::deviceVpnConfig).toObject()));
        return 0;
    case MessageType::SetJsonConfigResponse:
        logger->info("Setting JSON config: {}", text(message, MessageKeys::message));
        // A refused configuration is a failed command for the script that ran it.
        return reply.toString() == QLatin1String("ok") ? 0 : 1;
    case MessageType::ResetJsonConfigResponse:
        logger->info("Reseting JSON config: {}", text(message, MessageKeys::message));
        // Same rule as setting: any answer other than "ok" fails the command.
        return reply.toString() == QLatin1String("ok") ? 0 : 1;
    case MessageType::PrintJsonConfigResponse:
        // A stored configuration arrives as an object and is logged compactly.
        if (reply.isObject()) {
            logger->info("JSON config: {}", compact(reply.toObject()));
            return 0;
        }
        // Also "error" (nothing stored): the command has done its job, the line says what the service holds.
        logger->info("JSON config: {}", text(message, MessageKeys::message));
        return 0;
    case MessageType::CollectResponse:
        // Without the collect option this reply does not belong to a command, so it ends nothing.
        if (!collectRequested) {
            return std::nullopt;
        }
        return collectResult(message);
    // Progress is only logged at debug level and never ends the run; the final CollectResponse
    // does.
    case MessageType::CollectProgress:
        logger->debug("Received diagnostics progress: {}", compact(message));
        return std::nullopt;
    case MessageType::SetLogLevel:
        logger->info("Setting log level {}", text(message, MessageKeys::message));
        return 0;
    case MessageType::ResetLogLevel:
        logger->info("Resetting log level {}", text(message, MessageKeys::message));
        return 0;
    case MessageType::SetLogToFile:
        logger->info("Setting log to file {}", text(message, MessageKeys::message));
        return 0;
    // The three third-factor replies share one shape, a status and a text, and are printed rather
    // than logged.
    case MessageType::Reset3faToAutoResponse:
    case MessageType::Get3faCsrResponse:
    case MessageType::Set3faCertResponse:
        return printStatusReply(message);
    // These arrive during a command run as well, from the service's normal traffic, and are
    // ignored here.
    case MessageType::WgStatistic:
    case MessageType::RestartClient:
    case MessageType::DeviceVpnEnabled:
    case MessageType::DeviceVpneState:
    case MessageType::AuthServer:
    case MessageType::GetJsonConfigResponse:
        return std::nullopt;
    default:
        // The name comes from the numeric type, which may not be a listed enumerator.
        throw tavro::Exception("Undefined message type {}", messageTypeName(type));
    }
}

} // namespace CliReplies
