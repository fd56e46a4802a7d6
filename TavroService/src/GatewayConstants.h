#pragma once

#include <string_view>

// Names that the gateway connection and the update download agree on.
namespace GatewayConstants {

// The name a gateway reached by an address literal must carry in its certificate.
inline constexpr std::string_view localHostName = "ngfw.tavro.local";

// The label mixed into the device certificate's proof of possession.
inline constexpr std::string_view proofLabel = "TavroThirdFactorProof1";
static_assert(proofLabel.size() == 22);

} // namespace GatewayConstants
