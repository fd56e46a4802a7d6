#pragma once

#include "ProfileInfoBase.h"
#include "ProfileSettings.h"
#include "gui/TMainWnd.h"

#include <QSettings>
#include <vector>

namespace tavro::test {

// Profiles the user stored in an earlier run; the objects are deleted once written.
inline void storeProfiles(const std::vector<ProfileInfoBase*>& profiles) {
    ProfileSettings store(TMainWnd::productVersion, QSettings::UserScope);
    store.saveProfiles(profiles);
    for (ProfileInfoBase* profile : profiles) {
        delete profile;
    }
}

} // namespace tavro::test
