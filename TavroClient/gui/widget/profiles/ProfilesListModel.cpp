/*
 * Keeps an ordered list of profile pointers behind a Qt list model, wrapping each insertion and
 * removal in the begin/end calls that views need and following each with dataCountChanged.
 */
#include "ProfilesListModel.h"

#include "ProfileInfoBase.h"

ProfilesListModel::ProfilesListModel(QObject* parent) : QAbstractListModel(parent) {}

ProfilesListModel::~ProfilesListModel() {
    // Deletes only the profiles still held at destruction; a profile passed out by takeAt belongs
    // to the caller.
    qDeleteAll(m_profiles);
}

ProfileInfoBase* ProfilesListModel::at(int row) const {
    return row >= 0 && row < m_profiles.size() ? m_profiles.at(row) : nullptr;
}

int ProfilesListModel::rowCount(const QModelIndex& /*parent*/) const {
    return static_cast<int>(m_profiles.size());
}

QVariant ProfilesListModel::data(const QModelIndex& index, int role) const {
    const ProfileInfoBase* profile = index.isValid() ? at(index.row()) : nullptr;
    if (profile == nullptr || role != Qt::DisplayRole) {
        return {};
    }
    // The stored name is decoded from the local 8-bit encoding.
    return QString::fromLocal8Bit(profile->name());
}

bool ProfilesListModel::removeRows(int row, int count, const QModelIndex& /*parent*/) {
    if (row < 0 || count < 0 || static_cast<qsizetype>(row) + count > m_profiles.size()) {
        return false;
    }
    // A count of 0 is valid: nothing is removed, yet dataCountChanged is still emitted and true
    // returned.
    if (count > 0) {
        beginRemoveRows(QModelIndex(), row, row + count - 1);
        m_profiles.remove(row, count);
        endRemoveRows();
    }
    Q_EMIT dataCountChanged();
    return true;
}

void ProfilesListModel::append(ProfileInfoBase* profile) {
    const int row = static_cast<int>(m_profiles.size());
    beginInsertRows(QModelIndex(), row, row);
    m_profiles.append(profile);
    endInsertRows();
    Q_EMIT dataCountChanged();
}

ProfileInfoBase* ProfilesListModel::takeAt(int row) {
    // Reuses the bounds check of at, so an invalid row returns before any begin/end call is made.
    ProfileInfoBase* profile = at(row);
    if (profile == nullptr) {
        return nullptr;
    }
    beginRemoveRows(QModelIndex(), row, row);
    m_profiles.removeAt(row);
    endRemoveRows();
    Q_EMIT dataCountChanged();
    return profile;
}
