// Parses its own command line as one of the two programs does and prints what the accessors report, so the
// tests can watch the process-ending paths from outside.
#include "BaseArgs.h"

#include <QJsonDocument>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace {

template <typename Getter> QJsonValue valueOrAbsent(Getter getter) {
    try {
        return QString::fromStdString(getter());
    } catch (const std::out_of_range&) {
        return QJsonValue::Undefined;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // argv[1] picks the program; the rest is that program's command line with the probe's name in front.
    const bool service = std::strcmp(argv[1], "service") == 0;
    argv[1] = argv[0];
    BaseArgs* args = service ? static_cast<BaseArgs*>(ServiceArgs::getInstance()) : ClientArgs::getInstance();
    args->parseArgs(argc - 1, argv + 1);

    QJsonObject out;
    out["debug"] = args->isDebug();
    out["log_to_stderr"] = args->needToLogToStdErr();
    out["reset_log_level"] = args->needToResetLogLevel();
    if (args->needToSetLogLevel()) {
        out["log_level"] = static_cast<int>(args->getLogLevel());
    }
    if (args->needToEnableLogToFile()) {
        out["log_to_file"] = args->getEnableLogToFile();
    }
    if (service) {
        out["ignore_ssl_errors"] = ServiceArgs::getInstance()->isIgnoreSslErrors();
    } else {
        const ClientArgs* client = ClientArgs::getInstance();
        client->checkDeprecatedData();
        out["show"] = client->needToShowMainWindows();
        out["show_wg_stats"] = client->needToShowWgStats();
        out["print_json_config"] = client->needToPrintJsonConfig();
        out["json_config"] = valueOrAbsent([&] { return client->getJsonConfigFilename(); });
        out["collect"] = valueOrAbsent([&] { return client->getCollectDiagnosticsDir(); });
        out["dn"] = QString::fromStdString(client->get3faNewDn());
        out["key"] = QString::fromStdString(client->get3faKeyInputPath());
        out["devicevpn"] = client->getDeviceVpnConfigJson();
    }
    std::cout << QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return 0;
}
