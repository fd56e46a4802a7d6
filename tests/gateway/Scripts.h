/*
 * Builds the JSON step lists that the scripted test gateway plays, each step keyed by what the
 * gateway must do: expect, send, branch, tunnel and so on. opening() covers the version exchange;
 * untilAuthorized and untilTunnel extend it with an authorization and then a tunnel order. concat
 * appends a test's own steps to such a prefix, and every helper returns a new array that the
 * caller may extend further.
 */
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Pieces of gateway conversations for the tests.
namespace gatewaytest::scripts {

// The version exchange and whatever authorization request follows.
inline QJsonArray opening() {
    return QJsonArray{QJsonObject{{"expect", "version"}},
                      QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}},
                      QJsonObject{{"branch", QJsonObject{{"*", QJsonObject{{"steps", QJsonArray()}}}}}}};
}

inline QJsonObject authorized(const QString& connectionType, QJsonObject extra = {}) {
    // Sends a successful authorization with no posture check by default. Keys in extra replace
    // these: passing {"hip_required", true} turns the false into true.
    QJsonObject message{{"type", "auth_state"},       {"authorized", true},        {"hip_required", false},
                        {"auth_token", "tok-secret"}, {"session_id", "session-1"}, {"connection_type", connectionType}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        message.insert(it.key(), it.value());
    }
    return message;
}

inline QJsonObject send(const QJsonObject& message) {
    return QJsonObject{{"send", message}};
}

inline QJsonArray untilAuthorized(const QString& connectionType) {
    QJsonArray steps = opening();
    steps.append(send(authorized(connectionType)));
    return steps;
}

inline QJsonArray untilTunnel() {
    QJsonArray steps = untilAuthorized("agent_udp");
    steps.append(QJsonObject{{"tunnel", QJsonObject()}});
    return steps;
}

// Takes first by value, so the caller's prefix stays unchanged and second's steps follow it in
// their order.
inline QJsonArray concat(QJsonArray first, const QJsonArray& second) {
    for (const auto& step : second) {
        first.append(step);
    }
    return first;
}

} // namespace gatewaytest::scripts
