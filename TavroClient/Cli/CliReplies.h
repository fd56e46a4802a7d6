#pragma once

#include <QJsonObject>
#include <optional>

// The service's replies as the command-line client shows them: each reply to a command is logged or printed and
// gives the exit code of the run.
namespace CliReplies {

// Shows the reply; the exit code when it ends the run, none for a message that ends nothing (the tray's
// messages, progress, a diagnostics result without "collect"). Throws tavro::Exception "Undefined message type
// {}" for a type the client is never sent.
std::optional<int> handle(const QJsonObject& message, bool collectRequested);

} // namespace CliReplies
