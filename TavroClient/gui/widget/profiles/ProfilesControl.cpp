/*
 * The settings page that mirrors a ProfilesListModel as one ProfileControl per model row in a
 * layout. It relies on the layout index being equal to the model row. rowsInserted, rowsRemoved
 * and dataChanged add, remove and rename the row widgets. Edit and delete clicks are turned back
 * into a row number from the sender's position in the layout and re-emitted; the page itself never
 * changes the model. The diagnostics button asks the injected chooser for a directory.
 */
#include "ProfilesControl.h"

#include "CustomConfig/GuiClientOptions.h"
#include "Exception.h"
#include "Logger.h"
#include "ProfileControl.h"
#include "ProfileInfoBase.h"
#include "ProfilesListModel.h"
#include "ui_ProfilesControl.h"

TAVRO_UNIT_LOGGER(logger);

ProfilesControl::ProfilesControl(QSharedPointer<ProfilesListModel> model, QWidget* parent, DirectoryChooser chooser)
    : QWidget(parent), m_ui(std::make_unique<Ui_ProfilesControl>()), m_model(std::move(model)),
      m_chooser(std::move(chooser)) {
    m_ui->setupUi(this);
    connect(m_ui->newProfileBtn, &QPushButton::clicked, this, &ProfilesControl::createNewProfile);
    connect(m_ui->backBtn, &QPushButton::clicked, this, &ProfilesControl::showProfileAuthorization);
    connect(m_model.data(), &ProfilesListModel::rowsInserted, this, &ProfilesControl::insertProfileWidgets);
    connect(m_model.data(), &ProfilesListModel::rowsRemoved, this, &ProfilesControl::removeProfileWidgets);
    connect(m_model.data(), &ProfilesListModel::dataChanged, this, &ProfilesControl::updateProfileWidgets);
    connect(m_ui->showDiagnosticsBtn, &QPushButton::clicked, this, &ProfilesControl::onDiagnosticsBtnClicked);
}

ProfilesControl::~ProfilesControl() = default;

void ProfilesControl::applyGuiOptions(const CustomConfig::GuiClientOptions& options) {
    m_options = std::make_unique<CustomConfig::GuiClientOptions>(options);
    // The stored copy is also applied to rows inserted later, in insertProfileWidget.
    m_ui->newProfileBtn->setVisible(!m_options->isDenyCreateProfiles());
}

void ProfilesControl::updateShowDiagnosticsBtnEnabled(bool enabled) {
    m_ui->showDiagnosticsBtn->setEnabled(enabled);
}

void ProfilesControl::insertProfileWidgets(const QModelIndex& /*parent*/, int first, int last) {
    for (int row = first; row <= last; ++row) {
        insertProfileWidget(row);
    }
}

void ProfilesControl::insertProfileWidget(int row) {
    const ProfileInfoBase* profile = m_model->at(row);
    if (profile == nullptr) {
        // Throws tavro::Exception, naming the row, when the model has no profile at that row.
        throw tavro::Exception("Profile not found at index: {}", row);
    }
    // Created without a parent; insertWidget reparents it into the page. Until release, the
    // unique_ptr frees the widget if anything before it throws.
    auto widget = std::make_unique<ProfileControl>(profile->name(), nullptr);
    // An administrator's profile may be edited (its saved credentials) but not removed.
    widget->setAllowedOperations(profile->origin == ProfileInfoBase::originAdministrator
                                     ? QFlags(ProfileControl::Edit)
                                     : QFlags(ProfileControl::Edit) | ProfileControl::Delete);
    // Before applyGuiOptions has run, the buttons keep the visibility set in the UI file.
    if (m_options) {
        widget->applyGuiOptions(*m_options, profile->config.get());
    }
    connect(widget.get(), &ProfileControl::launchEditor, this, &ProfilesControl::onLaunchEditor);
    connect(widget.get(), &ProfileControl::deleteProfile, this, &ProfilesControl::onDeleteProfile);
    m_ui->profilesLayout->insertWidget(row, widget.release());
}

void ProfilesControl::removeProfileWidgets(const QModelIndex& /*parent*/, int first, int last) {
    // Goes from last to first so that the lower indices still to be taken do not shift: removing
    // rows 2 to 4 takes 4, then 3, then 2.
    for (int row = last; row >= first; --row) {
        // takeAt hands over only the layout item, which the unique_ptr deletes; the widget is
        // deleted separately below.
        std::unique_ptr<QLayoutItem> item(m_ui->profilesLayout->takeAt(row));
        if (item && item->widget() != nullptr) {
            // Deferred: the row may be the sender of the signal that led here (its delete button).
            item->widget()->hide();
            item->widget()->deleteLater();
        }
    }
}

void ProfilesControl::updateProfileWidgets(const QModelIndex& top_left_index, const QModelIndex& bottom_right_index) {
    for (int row = top_left_index.row(); row <= bottom_right_index.row(); ++row) {
        // itemAt gives null past the end. Items that are not ProfileControl rows, or rows without
        // a profile, are skipped.
        const QLayoutItem* item = m_ui->profilesLayout->itemAt(row);
        auto* widget = item != nullptr ? qobject_cast<ProfileControl*>(item->widget()) : nullptr;
        const ProfileInfoBase* profile = m_model->at(row);
        if (widget != nullptr && profile != nullptr) {
            widget->setProfileInfo(profile->name());
        }
    }
}

int ProfilesControl::rowOf(const QObject* row) const {
    const auto* widget = qobject_cast<const QWidget*>(row);
    // Gives the sender's position in the layout, or -1 when the sender is not a widget or is not
    // in the layout.
    return widget != nullptr ? m_ui->profilesLayout->indexOf(widget) : -1;
}

void ProfilesControl::onLaunchEditor() {
    logger->debug("onLaunchEditor");
    Q_EMIT launchEditor(rowOf(sender()));
}

void ProfilesControl::onDeleteProfile() {
    logger->debug("onDeleteProfile");
    const int row = rowOf(sender());
    // Nothing is emitted when the sender's row cannot be found.
    if (row >= 0) {
        Q_EMIT deleteProfile(row);
    }
}

void ProfilesControl::onDiagnosticsBtnClicked() {
    const QString directory = m_chooser(this, tr("Select diagnostics output path"));
    // An empty result, as from a cancelled chooser, starts nothing.
    if (!directory.isEmpty()) {
        Q_EMIT diagnosticsStarted(directory);
    }
}
