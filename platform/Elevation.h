#pragma once

// Membership of the local Administrators group as a running program holds it. Only an enabled membership
// counts, as with a filtered token: a member of the administrators' Unix group running without sudo is not
// elevated; an effective uid of 0 is.
namespace platform {

bool isElevatedAdministrator();

} // namespace platform
