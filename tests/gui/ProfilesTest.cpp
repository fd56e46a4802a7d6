/*
 * Tests the profile list model, the settings page that shows one row per profile, and the profile
 * editor. ProfilesListModel holds heap-allocated profiles and deletes those it still holds when
 * destroyed, while takeAt and removeRows hand them out without deleting. ProfilesControl follows a
 * shared model, inserting, removing and relabelling ProfileControl rows, which the tests read back
 * through the profilesLayout layout and each row's infoLbl label. Modal questions are answered by
 * a handler registered with whenModalOpens before the click that opens them. The editor tests call
 * startEditing to fill the fields, change them, and check what a click on save writes back to the
 * profile.
 */
#include "GuiFixtures.h"
#include "ModalDriver.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"
#include "gui/widget/profiles/ProfileControl.h"
#include "gui/widget/profiles/ProfileEditor.h"
#include "gui/widget/profiles/ProfilesControl.h"
#include "gui/widget/profiles/ProfilesListModel.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using tavro::test::adminRecord;
using tavro::test::child;
using tavro::test::guiOptions;

namespace {

// Heap-allocated because the model takes ownership of what it holds.
ProfileInfo* passwordProfile(const std::string& login) {
    return new ProfileInfo(login, "gw.example.test", false, "secret", true, false);
}

// The names the settings page shows, in row order.
QStringList rowNames(const ProfilesControl& page) {
    QStringList names;
    const auto* layout = page.findChild<QVBoxLayout*>("profilesLayout");
    // A missing layout gives an empty list, and layout items that are not ProfileControl rows are
    // skipped.
    for (int i = 0; layout != nullptr && i < layout->count(); ++i) {
        if (auto* row = qobject_cast<ProfileControl*>(layout->itemAt(i)->widget())) {
            names << row->findChild<QLabel*>("infoLbl")->text();
        }
    }
    return names;
}

ProfileControl* rowAt(const ProfilesControl& page, int i) {
    // Indexes layout items directly, so it needs the layout to exist and item i to be row i.
    return qobject_cast<ProfileControl*>(page.findChild<QVBoxLayout*>("profilesLayout")->itemAt(i)->widget());
}

} // namespace

TEST(ProfilesListModel, RemovesWithinRangeAndHandsProfilesOutWithoutDeleting) {
    ProfilesListModel model;
    QSignalSpy counted(&model, &ProfilesListModel::dataCountChanged);
    // Removing nothing from an empty model succeeds and still emits one count change.
    EXPECT_TRUE(model.removeRows(0, 0));
    EXPECT_EQ(counted.count(), 1);

    for (const char* login : {"a", "b", "c"}) {
        model.append(passwordProfile(login));
    }
    // A row displays "login/host" and has no edit value.
    EXPECT_EQ(model.data(model.index(1), Qt::DisplayRole).toString(), "b/gw.example.test");
    EXPECT_FALSE(model.data(model.index(1), Qt::EditRole).isValid());
    counted.clear();
    // A range past the end, a negative row or count, or a row equal to the size is refused, with
    // no rows removed and no signal emitted.
    for (const auto& [row, count] : {std::pair{2, 2}, {-1, 1}, {0, -1}, {3, 1}}) {
        EXPECT_FALSE(model.removeRows(row, count)) << row << "," << count;
    }
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(counted.count(), 0);
    // Out-of-range indices give null from at and takeAt rather than failing.
    EXPECT_EQ(model.at(3), nullptr);
    EXPECT_EQ(model.at(-1), nullptr);
    EXPECT_EQ(model.takeAt(7), nullptr);

    // takeAt removes the row and emits a count change but leaves the profile alive; removeRows
    // likewise does not delete, which the two QPointers confirm before the test deletes both
    // itself.
    QPointer<ProfileInfoBase> taken = model.takeAt(1);
    ASSERT_FALSE(taken.isNull());
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(counted.count(), 1);
    QPointer<ProfileInfoBase> removed = model.at(0);
    EXPECT_TRUE(model.removeRows(0, 1));
    EXPECT_FALSE(taken.isNull());
    EXPECT_FALSE(removed.isNull());
    delete taken.data();
    delete removed.data();

    // The profile moves into a model that is destroyed at the end of the block, so its destructor
    // is the only thing that can null the pointer.
    QPointer<ProfileInfoBase> kept = model.at(0);
    {
        ProfilesListModel owner;
        owner.append(model.takeAt(0));
    }
    EXPECT_TRUE(kept.isNull()) << "the model deletes the profiles it still holds";
}

TEST(ProfilesControl, RowsFollowTheModelAndTheAdministratorsRules) {
    auto model = QSharedPointer<ProfilesListModel>::create();
    ProfilesControl page(model, nullptr);

    model->append(passwordProfile("a"));
    model->append(passwordProfile("c"));
    EXPECT_EQ(rowNames(page), QStringList({"a/gw.example.test", "c/gw.example.test"}));

    // An administrator's profile may be edited, not deleted.
    ProfileInfo* admin = passwordProfile("admin");
    // An administrator's profile with a record that is not read-only keeps its edit button enabled
    // but loses delete.
    admin->origin = ProfileInfoBase::originAdministrator;
    admin->config = adminRecord(false);
    model->append(admin);
    ProfileControl* adminRow = rowAt(page, 2);
    EXPECT_TRUE(child<QPushButton>(*adminRow, "editBtn")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*adminRow, "deleteBtn")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(*rowAt(page, 0), "deleteBtn")->isEnabled());

    // After a rename and a dataChanged over all rows, that row shows the name instead of
    // login/host.
    model->getProfiles().at(1)->setName("renamed");
    Q_EMIT model->dataChanged(model->index(0), model->index(2));
    EXPECT_EQ(rowNames(page), QStringList({"a/gw.example.test", "renamed", "admin/gw.example.test"}));

    // takeAt removes the row at once; the profile itself is deleted here because the model no
    // longer owns it.
    delete model->takeAt(0);
    EXPECT_EQ(rowNames(page), QStringList({"renamed", "admin/gw.example.test"}));

    // The edit button emits launchEditor with its row index.
    QSignalSpy edit(&page, &ProfilesControl::launchEditor);
    child<QPushButton>(*rowAt(page, 1), "editBtn")->click();
    ASSERT_EQ(edit.count(), 1);
    EXPECT_EQ(edit.at(0).at(0).toInt(), 1);

    // Denying creation hides the create button and the buttons of rows inserted afterwards.
    page.applyGuiOptions(guiOptions(false, true));
    EXPECT_TRUE(child<QPushButton>(page, "newProfileBtn")->isHidden());
    model->append(passwordProfile("later"));
    // Rows added while creation is denied hide both buttons; allowing creation again shows the
    // create button.
    EXPECT_TRUE(child<QPushButton>(*rowAt(page, 2), "editBtn")->isHidden());
    EXPECT_TRUE(child<QPushButton>(*rowAt(page, 2), "deleteBtn")->isHidden());
    page.applyGuiOptions(guiOptions(false, false));
    EXPECT_FALSE(child<QPushButton>(page, "newProfileBtn")->isHidden());
}

TEST(ProfilesControl, ARowThatTheModelLacksEndsTheClient) {
    auto model = QSharedPointer<ProfilesListModel>::create();
    ProfilesControl page(model, nullptr);
    try {
        // Asking for rows the model does not have throws with the missing index in the message.
        page.insertProfileWidgets({}, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Profile not found at index: 0");
    }
}

TEST(ProfilesControl, DeleteAsksFirstAndNamesTheRow) {
    auto model = QSharedPointer<ProfilesListModel>::create();
    ProfilesControl page(model, nullptr);
    for (const char* login : {"a", "b", "c"}) {
        model->append(passwordProfile(login));
    }
    QSignalSpy deleted(&page, &ProfilesControl::deleteProfile);

    struct Case {
        const char* what;
        std::function<void(QMessageBox&)> answer;
        bool deletes;
    };
    // The first button is Delete and the second is Cancel, which is also the default.
    const Case cases[] = {
        {"Delete", [](QMessageBox& box) { box.buttons().at(0)->click(); }, true},
        {"Cancel", [](QMessageBox& box) { box.buttons().at(1)->click(); }, false},
        {"window closed", [](QMessageBox& box) { box.close(); }, false},
        // Enter takes the default answer, which keeps the profile.
        {"Enter", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, false},
    };
    for (const Case& c : cases) {
        deleted.clear();
        QString question;
        // The handler must be in place before the click, because the modal box blocks until it is
        // answered.
        tavro::test::whenModalOpens([&](QWidget& modal) {
            auto& box = dynamic_cast<QMessageBox&>(modal);
            question = box.text();
            ASSERT_EQ(box.buttons().size(), 2);
            EXPECT_EQ(box.buttons().at(0)->text(), "Delete");
            EXPECT_EQ(box.defaultButton(), box.buttons().at(1));
            c.answer(box);
        });
        child<QPushButton>(*rowAt(page, 2), "deleteBtn")->click();
        // The question names the row by its label, and only the Delete answer emits deleteProfile,
        // with row index 2.
        EXPECT_EQ(question, "Are you sure you want to delete your profile: 'c/gw.example.test'?") << c.what;
        ASSERT_EQ(deleted.count(), c.deletes ? 1 : 0) << c.what;
        if (c.deletes) {
            EXPECT_EQ(deleted.at(0).at(0).toInt(), 2);
        }
    }
}

TEST(ProfileEditor, SavesWhatTheRulesAllow) {
    qRegisterMetaType<ProfileInfoBase*>();
    struct Case {
        const char* what;
        bool denySave;
        bool keepPassword;
        std::string expectedPassword;
        bool expectedKeep;
    };
    // A password is saved only when it is kept and saving is allowed; denying saving also hides
    // the field and forces keepPassword to false.
    const Case cases[] = {
        {"kept", false, true, "typed", true},
        {"not kept", false, false, "", false},
        {"saving denied", true, true, "", false},
    };
    for (const Case& c : cases) {
        // A fresh profile and editor for each case, so no case sees another's edits.
        ProfileInfo profile("ivanov", "gw.example.test", false, "stored", true, false);
        ProfileEditor editor(&profile, nullptr);
        editor.applyGuiOptions(guiOptions(c.denySave, false));
        editor.startEditing();
        QSignalSpy completed(&editor, &ProfileEditor::completed);

        EXPECT_EQ(child<QLineEdit>(editor, "passwordEdit")->isHidden(), c.denySave) << c.what;
        child<QLineEdit>(editor, "passwordEdit")->setText("typed");
        child<QLineEdit>(editor, "nameEdit")->setText("Office");
        child<QLineEdit>(editor, "loginEdit")->setText("petrov");
        child<QLineEdit>(editor, "hostEdit")->setText("gw2.example.test");
        child<QCheckBox>(editor, "keepPasswordCbx")->setChecked(c.keepPassword);
        child<QPushButton>(editor, "saveBtn")->click();

        ASSERT_EQ(completed.count(), 1) << c.what;
        // completed carries the edited profile itself, not a copy.
        EXPECT_EQ(completed.at(0).at(0).value<ProfileInfoBase*>(), &profile);
        EXPECT_EQ(profile.name(), "Office");
        EXPECT_EQ(profile.login, "petrov");
        EXPECT_EQ(profile.host, "gw2.example.test");
        EXPECT_EQ(profile.password, c.expectedPassword) << c.what;
        EXPECT_EQ(profile.keepPassword, c.expectedKeep) << c.what;
    }
}

TEST(ProfileEditor, SingleSignOnWritesNeitherLoginNorDomain) {
    // The login field is disabled and the stored domain is shown; saving ignores the login and
    // domain fields but writes the host and auto-connect.
    SSOProfileInfo profile("ivanov", "gw.example.test", false, "corp.example.test");
    ProfileEditor editor(&profile, nullptr);
    editor.startEditing();
    EXPECT_FALSE(child<QLineEdit>(editor, "loginEdit")->isEnabled());
    EXPECT_EQ(child<QLineEdit>(editor, "domainEdit")->text(), "corp.example.test");
    EXPECT_TRUE(child<QLineEdit>(editor, "passwordEdit")->isHidden());

    child<QLineEdit>(editor, "loginEdit")->setText("other");
    child<QLineEdit>(editor, "domainEdit")->setText("other.test");
    child<QLineEdit>(editor, "hostEdit")->setText("gw2.example.test");
    child<QCheckBox>(editor, "autoConnectCbx")->setChecked(true);
    QSignalSpy completed(&editor, &ProfileEditor::completed);
    child<QPushButton>(editor, "saveBtn")->click();
    ASSERT_EQ(completed.count(), 1);
    EXPECT_EQ(profile.login, "ivanov");
    EXPECT_EQ(profile.dcDomain, "corp.example.test");
    EXPECT_EQ(profile.host, "gw2.example.test");
    EXPECT_TRUE(profile.autoConnect);
}

TEST(ProfileEditor, GuardsTheNameAndTheAdministratorsFields) {
    ProfileInfo profile("ivanov", "gw.example.test", true, "stored", true, false);
    // An administrator's profile locks the name, host and domain, but the login stays editable.
    profile.origin = ProfileInfoBase::originAdministrator;
    ProfileEditor editor(&profile, nullptr);
    editor.startEditing();
    for (const char* name : {"nameEdit", "hostEdit", "domainEdit"}) {
        EXPECT_TRUE(child<QLineEdit>(editor, name)->isReadOnly()) << name;
    }
    EXPECT_FALSE(child<QLineEdit>(editor, "loginEdit")->isReadOnly());

    auto* name = child<QLineEdit>(editor, "nameEdit");
    auto* save = child<QPushButton>(editor, "saveBtn");
    // An empty name disables save and marks the field red; any text enables save and turns the
    // border black again.
    name->setText("");
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(name->styleSheet(), "QLineEdit { border: 1px solid red; }");
    name->setText("x");
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(name->styleSheet(), "QLineEdit { border: 1px solid black; }");

    // Auto-connect needs a kept password; toggling the box always leaves auto-connect off.
    auto* keep = child<QCheckBox>(editor, "keepPasswordCbx");
    auto* autoConnect = child<QCheckBox>(editor, "autoConnectCbx");
    EXPECT_TRUE(autoConnect->isChecked());
    keep->setChecked(false);
    EXPECT_FALSE(autoConnect->isEnabled());
    EXPECT_FALSE(autoConnect->isChecked());
    keep->setChecked(true);
    EXPECT_TRUE(autoConnect->isEnabled());
    EXPECT_FALSE(autoConnect->isChecked());
}
