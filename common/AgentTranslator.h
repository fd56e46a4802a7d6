#pragma once

#include <QCoreApplication>
#include <QTranslator>
#include <memory>
#include <spdlog/logger.h>
#include <string_view>

// Loads the embedded translation catalogue for a locale and installs it into the application.
class AgentTranslator {
public:
    // The catalogue ":/i18n/agent_<localeName>" (found after cutting the name at its last "_" or "." as often as
    // needed), or null when there is none. The caller owns the result.
    static QTranslator* getTranslator(std::string_view localeName);

    // Qt's own catalogue for the locale ("qtbase_<locale>" from Qt's translations folder, cut at "_" and "." as
    // above), which translates Qt's standard dialogs; null when the system has none. The caller owns the result.
    static QTranslator* getQtTranslator(std::string_view localeName);

    // Installs a loaded, non-empty translator; false for a null or empty one or when the application refuses it.
    // The caller keeps the translator alive while it is installed.
    static bool installTranslator(QCoreApplication& app, QTranslator* translator);

    static const std::shared_ptr<spdlog::logger> logger;
};
