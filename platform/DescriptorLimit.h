#pragma once

// The process's limit on open descriptors.
namespace platform {

// Raises the soft limit to the hard one, as services do: a service's descriptors (one per client, per file a
// collection reads) should not run out at the historical default that exists for old select() users. false with
// the last error set when the limits cannot be read or set.
bool raiseDescriptorLimit();

} // namespace platform
