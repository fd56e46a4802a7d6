/*
 * Serialises the device-certificate record to one JSON object and back, and keeps the record's
 * checks on DN and state. Writing puts each PEM text and the DN under a fixed key as a JSON
 * string, and the state as its text. Reading clears the record first. It then needs a known state
 * other than Unknown, a non-empty DN and a non-empty private key before it assigns any field. A
 * refused text therefore leaves all four fields empty and the state Unknown. An empty certificate
 * is accepted and only logged.
 */
#include "3fa/CertificateObject.h"

#include "Logger.h"
#include "StringHelper.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <array>
#include <stdexcept>

TAVRO_UNIT_LOGGER(logger);

namespace third_factor_internal {

namespace {

const QString dnKey = QStringLiteral("dn");
const QString certKey = QStringLiteral("cert");
const QString pkeyKey = QStringLiteral("pkey");
const QString stateKey = QStringLiteral("state");

// Indexed by the State enumerator's value (Unknown = 0 through Ready = 3), so the order of these
// texts must follow the enum.
constexpr std::array<std::string_view, 4> stateTexts = {"unknown", "auto", "manual", "ready"};

QString fromLocal(const std::string& text) {
    // The explicit length keeps any embedded zero bytes instead of stopping at the first one.
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

std::string_view CertificateObject::stateText(State state) {
    // at() throws std::out_of_range for a value outside 0..3 instead of reading past the table.
    return stateTexts.at(static_cast<size_t>(state));
}

void CertificateObject::setDn(const std::string& dn) {
    if (dn.empty()) {
        throw std::runtime_error("Empty DN is not allowed");
    }
    m_dn = dn;
}

void CertificateObject::clear() {
    m_state = State::Unknown;
    m_dn.clear();
    m_certPem.clear();
    m_privKeyPem.clear();
}

std::string CertificateObject::toJsonString() const {
    const QJsonObject object{
        {dnKey, fromLocal(m_dn)},
        {certKey, fromLocal(m_certPem)},
        {pkeyKey, fromLocal(m_privKeyPem)},
        {stateKey, QString::fromLatin1(stateText(m_state).data(), static_cast<qsizetype>(stateText(m_state).size()))},
    };
    return StringHelper::fromQString(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

bool CertificateObject::fromJsonString(const std::string& text) {
    // Clearing first means every early return below leaves the object empty, never holding parts
    // of an older record.
    clear();
    if (text.empty()) {
        logger->warn("fromJsonString: empty data");
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(fromLocal(text).toUtf8());
    if (!document.isObject() || document.object().isEmpty()) {
        logger->warn("fromJsonString: JSON is empty or incorrect");
        return false;
    }
    const QJsonObject object = document.object();
    const std::string stateValue = StringHelper::fromQString(object.value(stateKey).toString());
    State state = State::Unknown;
    // Unknown is not a candidate, so a stored "unknown" or a missing or non-string state stays
    // Unknown and is refused below. Example: "manual" matches the second candidate and gives
    // State::Manual.
    for (const State candidate : {State::Auto, State::Manual, State::Ready}) {
        if (stateValue == stateText(candidate)) {
            state = candidate;
        }
    }
    if (state == State::Unknown) {
        logger->warn("fromJsonString: unexpected state was parsed");
        return false;
    }
    const std::string dn = StringHelper::fromQString(object.value(dnKey).toString());
    if (dn.empty()) {
        logger->warn("fromJsonString: empty DN is not allowed");
        return false;
    }
    const std::string privKeyPem = StringHelper::fromQString(object.value(pkeyKey).toString());
    if (privKeyPem.empty()) {
        logger->warn("fromJsonString: empty private key is not allowed");
        return false;
    }
    const std::string certPem = StringHelper::fromQString(object.value(certKey).toString());
    if (certPem.empty()) {
        logger->info("fromJsonString: empty certificate");
    }
    m_state = state;
    m_dn = dn;
    m_privKeyPem = privKeyPem;
    m_certPem = certPem;
    return true;
}

} // namespace third_factor_internal
