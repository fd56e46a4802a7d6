/*
 * Builds QTranslator objects for a locale, either from the application's embedded ":/i18n/agent_"
 * catalogue or from Qt's own "qtbase_" catalogue in Qt's translations folder. On success the
 * caller owns the new translator; on failure it gets null. installTranslator then checks the
 * translator and hands it to a QCoreApplication. Every outcome is logged at debug level through
 * the class's logger.
 */
#include "AgentTranslator.h"

#include "Logger.h"
#include "StringHelper.h"

#include <QLibraryInfo>

const std::shared_ptr<spdlog::logger> AgentTranslator::logger = tavro_logger::createLogger(__FILE__);

QTranslator* AgentTranslator::getTranslator(std::string_view localeName) {
    // The unique_ptr frees the translator on every failed load; release hands it over only once
    // loading succeeded.
    auto translator = std::make_unique<QTranslator>();
    // A string_view need not end in a terminator, so its size is passed explicitly.
    const QString name = QStringLiteral(":/i18n/agent_") +
                         QString::fromLocal8Bit(localeName.data(), static_cast<qsizetype>(localeName.size()));
    if (!translator->load(name)) {
        logger->debug("FAILED Load translation: Current system locale: {}", StringHelper::bounded(localeName));
        return nullptr;
    }
    logger->debug("SUCCESS Load translation: Current system locale: {}", StringHelper::bounded(localeName));
    return translator.release();
}

QTranslator* AgentTranslator::getQtTranslator(std::string_view localeName) {
    auto translator = std::make_unique<QTranslator>();
    const QString locale = QString::fromLocal8Bit(localeName.data(), static_cast<qsizetype>(localeName.size()));
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // An empty locale would load "qtbase_.qm" or nothing: there is no catalogue for it.
    if (locale.isEmpty() || !translator->load(QStringLiteral("qtbase_") + locale, folder)) {
        logger->debug("No Qt translation for the locale {} in {}", StringHelper::bounded(localeName),
                      folder.toLocal8Bit().toStdString());
        return nullptr;
    }
    logger->debug("SUCCESS Load Qt translation: {}", translator->filePath().toLocal8Bit().toStdString());
    return translator.release();
}

bool AgentTranslator::installTranslator(QCoreApplication& app, QTranslator* translator) {
    if (translator == nullptr) {
        logger->debug("FAILED install translator to app. Translator is nullptr");
        return false;
    }
    // A translator that loaded but holds no messages is refused as well.
    if (translator->isEmpty()) {
        logger->debug("FAILED install translator to app. Translator is empty");
        return false;
    }
    if (!app.installTranslator(translator)) {
        logger->debug("FAILED install translator to app.");
        return false;
    }
    logger->debug("SUCCESS install translator to app.");
    return true;
}
