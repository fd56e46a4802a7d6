/*
 * Builds an isolated user for the profile store tests. SetUp points the home variables and
 * Kerberos at a temporary folder, with a configuration that has no realm and a credential cache
 * that does not exist. Every change made through setEnvironment records the previous value, and
 * TearDown restores these in reverse order. The helpers place profiles.json under
 * AppData/Local/Tavro/Agent/<version> and can write a Kerberos credential cache for a chosen
 * principal.
 */
#include "ProfileStoreFixture.h"

#include "platform/Registry.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <krb5.h>

namespace tavro::test {

void ProfileStoreFixture::SetUp() {
    StateDirFixture::SetUp();
    ASSERT_TRUE(m_home.isValid());
    // The organization and application names are set before any settings are opened, so
    // clientSettings and the store reach the same entry.
    QCoreApplication::setOrganizationName("Tavro");
    QCoreApplication::setApplicationName("Agent");
    setEnvironment("USERPROFILE", m_home.path().toStdString());
    setEnvironment("HOMEDRIVE", std::nullopt);
    setEnvironment("HOMEPATH", std::nullopt);
    // DNS lookups are off and no default realm is given, and the cache path points at a file that
    // is never created, so no domain logon is visible.
    const std::string noRealm = m_home.filePath("no-realm.conf").toStdString();
    QFile conf(QString::fromStdString(noRealm));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("[libdefaults]\n    dns_lookup_realm = false\n    dns_lookup_kdc = false\n");
    conf.close();
    setEnvironment("KRB5_CONFIG", noRealm);
    setEnvironment("KRB5CCNAME", "FILE:" + m_home.filePath("no-ccache").toStdString());
}

void ProfileStoreFixture::TearDown() {
    // Undoing in reverse order brings a variable that was set twice back to its value from before
    // the first change.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second) {
            qputenv(it->first.c_str(), *it->second);
        } else {
            qunsetenv(it->first.c_str());
        }
    }
    m_saved.clear();
    StateDirFixture::TearDown();
}

void ProfileStoreFixture::setEnvironment(const char* name, const std::optional<std::string>& value) {
    // The earlier value, or its absence, is recorded before any change, including when the
    // variable is being unset.
    m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    if (value) {
        qputenv(name, QByteArray::fromStdString(*value));
    } else {
        qunsetenv(name);
    }
}

std::unique_ptr<QSettings> ProfileStoreFixture::clientSettings() {
    return platform::openSettings(QSettings::UserScope, "Tavro", "Agent");
}

void ProfileStoreFixture::seedKeyMaterial() {
    clientSettings()->setValue("userPayload", QByteArray(32, '\x42').toBase64());
}

std::filesystem::path ProfileStoreFixture::profilesFile(const std::string& forVersion) const {
    return home() / "AppData" / "Local" / "Tavro" / "Agent" / forVersion / "profiles.json";
}

void ProfileStoreFixture::writeProfilesFile(const std::string& forVersion, const QByteArray& text) const {
    const auto path = profilesFile(forVersion);
    // Missing version folders are created, and Truncate replaces any earlier file, for example a
    // damaged file from a previous loop pass.
    std::filesystem::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text), text.size());
}

QJsonObject ProfileStoreFixture::readProfilesFile(const std::string& forVersion) const {
    QFile file(QString::fromStdString(profilesFile(forVersion).string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << profilesFile(forVersion);
    // A missing or unparseable file yields an empty object; only the failed open is reported.
    return QJsonDocument::fromJson(file.readAll()).object();
}

void ProfileStoreFixture::domainLogon(const std::string& login, const std::string& realm) {
    const std::string conf = m_home.filePath("krb5.conf").toStdString();
    QFile file(QString::fromStdString(conf));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The configuration makes the realm the default one and gives it a KDC on the loopback
    // address.
    file.write(QByteArray::fromStdString("[libdefaults]\n    default_realm = " + realm +
                                         "\n    dns_lookup_realm = false\n    dns_lookup_kdc = false\n"
                                         "[realms]\n    " +
                                         realm + " = {\n        kdc = 127.0.0.1:88\n    }\n"));
    file.close();
    setEnvironment("KRB5_CONFIG", conf);
    const std::string cache = "FILE:" + m_home.filePath("ccache").toStdString();
    setEnvironment("KRB5CCNAME", cache);

    krb5_context context = nullptr;
    ASSERT_EQ(krb5_init_context(&context), 0);
    krb5_ccache ccache = nullptr;
    krb5_principal principal = nullptr;
    ASSERT_EQ(krb5_cc_resolve(context, cache.c_str(), &ccache), 0);
    ASSERT_EQ(krb5_parse_name(context, (login + "@" + realm).c_str(), &principal), 0);
    // The cache is only initialized with the principal and holds no tickets. EXPECT is used
    // instead of ASSERT so that the frees below still run when this step fails.
    EXPECT_EQ(krb5_cc_initialize(context, ccache, principal), 0);
    krb5_free_principal(context, principal);
    krb5_cc_close(context, ccache);
    krb5_free_context(context);
}

} // namespace tavro::test
