/*
 * Drives the diagnostics page. The start button asks the injected chooser for a directory, reports
 * it through diagnosticsStarted, and shows a status line and a progress bar. Service messages
 * passed to onMessageForUi then move the bar. The final response writes the result and enables the
 * button again. The window calls cancelDiagnostics and allowDiagnostics when the service
 * connection drops or returns.
 */
#include "DiagnosticsPanel.h"

#include "Logger.h"
#include "StringHelper.h"
#include "ui_DiagnosticsPanel.h"

#include <QDir>
#include <QJsonDocument>
#include <QStackedWidget>

TAVRO_UNIT_LOGGER(logger);

namespace {
// The message types this page reads.
constexpr qint64 collectResponse = 32;
constexpr qint64 collectProgress = 33;
} // namespace

DiagnosticsPanel::DiagnosticsPanel(QWidget* parent, DirectoryChooser chooser)
    : QWidget(parent), m_ui(std::make_unique<Ui_DiagnosticsPanel>()), m_chooser(std::move(chooser)) {
    m_ui->setupUi(this);
    m_ui->statusLabel->hide();
    m_ui->progressBar->hide();
    connect(m_ui->startDiagnosticsBtn, &QPushButton::clicked, this, &DiagnosticsPanel::onStartDiagnosticsClicked);
    connect(m_ui->backBtn, &QPushButton::clicked, this, &DiagnosticsPanel::backBtnClicked);
}

DiagnosticsPanel::~DiagnosticsPanel() = default;

void DiagnosticsPanel::onStartDiagnosticsClicked() {
    const QString directory = m_chooser(this, tr("Select diagnostics output path"));
    // An empty answer means the dialog was cancelled, so nothing changes and no request is sent.
    if (directory.isEmpty()) {
        return;
    }
    m_ui->statusLabel->setText(tr("Diagnostics collecting..."));
    m_ui->statusLabel->show();
    m_ui->progressBar->show();
    // The button stays disabled until a collection response arrives or allowDiagnostics is called.
    m_ui->startDiagnosticsBtn->setEnabled(false);
    Q_EMIT diagnosticsStarted(directory);
}

void DiagnosticsPanel::onMessageForUi(const QJsonObject& json) {
    logger->debug("Received UI message: {}", StringHelper::getObfuscatedMessage(json, {}));
    // A missing or non-numeric type reads as 0, which matches neither type, so the message is
    // ignored.
    const qint64 type = json.value("message_type").toInteger(0);
    if (type == collectResponse) {
        const qint64 code = json.value("code").toInteger(0);
        const QString message = json.value("message").toString();
        if (code == 0) {
            const QString path = QDir::toNativeSeparators(json.value("output_path").toString());
            m_ui->statusLabel->setText(QString("%1\n%2").arg(message, path));
        } else {
            // QString::arg with two strings fills the two lowest markers, %1 and %3, with the
            // message and the code; code 5 gives the message, then "Code 5" on the next line.
            m_ui->statusLabel->setText(tr("%1\nCode %3").arg(message, QString::number(code)));
        }
        m_ui->statusLabel->show();
        m_ui->startDiagnosticsBtn->setEnabled(true);
        m_ui->progressBar->hide();
    } else if (type == collectProgress) {
        // The bar shows current_task out of total_tasks; for example, a total of 4 with current 1
        // fills a quarter.
        m_ui->progressBar->setMaximum(json.value("total_tasks").toInt(0));
        m_ui->progressBar->setValue(json.value("current_task").toInt(0));
    }
}

// Hides the status line and the bar but leaves the start button as it is; allowDiagnostics enables
// it again.
void DiagnosticsPanel::cancelDiagnostics() {
    m_ui->statusLabel->hide();
    m_ui->progressBar->hide();
    // Called on every failed reconnect: only a page the user is looking at is left, never another one.
    const auto* pages = qobject_cast<const QStackedWidget*>(parentWidget());
    if (pages != nullptr && pages->currentWidget() == this) {
        Q_EMIT backBtnClicked();
    }
}

void DiagnosticsPanel::allowDiagnostics() {
    m_ui->startDiagnosticsBtn->setEnabled(true);
}
