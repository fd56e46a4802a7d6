/*
 * Answers the "operation_system" part. updateFlags turns the test list into a mask, and collect
 * passes only that mask to the worker, whose thread reads the type, version and domain asked for.
 * When osfacts reports Windows, the type is fixed text and the version comes from the registry;
 * elsewhere both come from os-release. Failures are not logged: the failure callback does nothing,
 * and the object with three empty keys is delivered instead.
 */
#include "Ztna/OsHandler.h"

#include "Exception.h"
#include "Ztna/DomainInfo.h"
#include "Ztna/PostureItems.h"
#include "platform/OsFacts.h"
#include "platform/Registry.h"

#include <QJsonObject>

namespace Ztna {

namespace {

constexpr int typeBit = 1;
constexpr int versionBit = 2;
constexpr int domainBit = 4;
const std::vector<std::pair<int, QString>> tests = {{typeBit, QStringLiteral("os_type")},
                                                    {versionBit, QStringLiteral("os_version")},
                                                    {domainBit, QStringLiteral("domain")}};
// Builds above this one are named as Windows 11 by versionName, even when the product name says
// 10.
constexpr int lastWindows10Build = 21999;

// Only the first character is raised: "ubuntu" becomes "Ubuntu", and an empty id stays empty.
QString capitalised(QString text) {
    if (!text.isEmpty()) {
        text[0] = text[0].toUpper();
    }
    return text;
}

} // namespace

OsHandler::OsHandler(QObject* parent)
    : QObject(parent), m_worker([this](const QUuid& uuid, const QJsonValue& value) { Q_EMIT collected(uuid, value); },
                                [](const std::string&) {}) {}

OsHandler::~OsHandler() = default;

void OsHandler::updateFlags(const QJsonObject& request) {
    // For example, "os_type" with "domain" in the test list gives 1 | 4 = 5.
    m_requestFlags = 0;
    if (!request.contains(QStringLiteral("test_list"))) {
        return;
    }
    for (const auto& [bit, name] : tests) {
        if (hasTest(request, name)) {
            m_requestFlags |= bit;
        }
    }
}

int OsHandler::flagsValue() const {
    return m_requestFlags;
}

void OsHandler::collect(const QUuid& id) {
    const int flags = m_requestFlags;
    // Only the mask is captured; the body reads everything else itself on the worker thread.
    m_worker.start(id, emptyValue(), [flags] { return collectOs(flags); });
}

void OsHandler::resetFlags() {
    m_requestFlags = 0;
}

void OsHandler::stop() {
    m_worker.cancel();
}

QJsonValue OsHandler::emptyValue() {
    return QJsonObject{{"type", ""}, {"version", ""}, {"domain", ""}};
}

// For example, "Windows 10 Pro N" at build 22000 has its first "10" turned into "11", then loses
// the trailing " N", giving "Windows 11 Pro". Only the first "10" is replaced, and at most one
// suffix is removed.
QString OsHandler::versionName(std::string name, int buildNumber) {
    if (buildNumber > lastWindows10Build) {
        if (const auto at = name.find("10"); at != std::string::npos) {
            name.replace(at, 2, "11");
        }
    }
    if (name.ends_with(" N")) {
        name.resize(name.size() - 2);
    } else if (name.ends_with(" KN")) {
        name.resize(name.size() - 3);
    }
    return QString::fromLocal8Bit(name);
}

QJsonValue OsHandler::collectOs(int flags) {
    namespace osfacts = platform::osfacts;
    // os-release is read only off Windows, and only when the type or version is asked for, so a
    // domain-only request needs neither.
    const bool windows = osfacts::emulatesWindows();
    std::optional<osfacts::OsRelease> release;
    if (!windows && (flags & (typeBit | versionBit)) != 0) {
        release = osfacts::readOsRelease();
        if (!release) {
            throw tavro::Exception("Failed to read os-release. {}", WindowsErrorCode());
        }
    }
    QString type;
    if (flags & typeBit) {
        type = capitalised(windows ? QStringLiteral("windows") : QString::fromStdString(release->id));
    }
    QString domain;
    if (flags & domainBit) {
        domain = QString::fromStdWString(DomainInfo::getDomainName());
    }
    QString version;
    if (flags & versionBit) {
        if (windows) {
            const auto key = platform::openRegistryPath(
                QString::fromUtf8(osfacts::windowsVersionKey.data(), osfacts::windowsVersionKey.size()));
            const std::string product = key->value(platform::registryValueName(*key, QStringLiteral("ProductName")))
                                            .toString()
                                            .toLocal8Bit()
                                            .toStdString();
            bool ok = false;
            // A missing or non-numeric build reads as 0, which leaves "10" as it is.
            int build = key->value(platform::registryValueName(*key, QStringLiteral("CurrentBuildNumber"))).toInt(&ok);
            version = versionName(product, ok ? build : 0);
        } else {
            // Off Windows the build is passed as 0, so only the suffix rule applies to the pretty
            // name.
            version = versionName(release->prettyName, 0);
        }
    }
    // Keys not asked for come out as empty strings, so the shape matches emptyValue.
    return QJsonObject{{"type", type}, {"domain", domain}, {"version", version}};
}

} // namespace Ztna
