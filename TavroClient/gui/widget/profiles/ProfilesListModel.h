#pragma once

#include <QAbstractListModel>
#include <QList>

class ProfileInfoBase;

// The profiles the user picks from, in display order. The model owns the profiles it holds: append passes
// ownership in, takeAt and removeRows pass it out without deleting, and the destructor deletes what is left.
class ProfilesListModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit ProfilesListModel(QObject* parent = nullptr);
    ~ProfilesListModel() override;
    ProfilesListModel(const ProfilesListModel&) = delete;
    ProfilesListModel& operator=(const ProfilesListModel&) = delete;

    const QList<ProfileInfoBase*>& getProfiles() const { return m_profiles; }
    // Null when the row is not a valid index of the model.
    ProfileInfoBase* at(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // The profile's name for the display role; an invalid value otherwise.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // False, changing nothing, for a negative row or count or a range outside the list.
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

    void append(ProfileInfoBase* profile);
    // Null for an invalid row; the caller owns the result.
    ProfileInfoBase* takeAt(int row);

Q_SIGNALS:
    // After every insertion or removal.
    void dataCountChanged();

private:
    QList<ProfileInfoBase*> m_profiles;
};
