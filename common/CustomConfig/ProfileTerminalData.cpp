#include "ProfileTerminalData.h"

namespace CustomConfig {

ProfileTerminalData::ProfileTerminalData(const QJsonObject& object, std::list<std::string>& parentErrors,
                                         bool validating)
    : ProfileData(ProfileType::Terminal, object, validating) {
    // Both tests run unconditionally: there is nothing further to parse.
    containsAnyUnexpectedKeys(object, keys());
    containsAllExpectedKeys(object, keys());
    moveErrorsTo(parentErrors);
}

std::unique_ptr<ProfileData> ProfileTerminalData::copy() const {
    return std::make_unique<ProfileTerminalData>(*this);
}

} // namespace CustomConfig
