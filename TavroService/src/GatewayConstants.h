#pragma once

#include <string_view>

// Fixed texts the agent shares with the gateway and the updater.
namespace GatewayConstants {

// The host name a gateway reached by address may present in its certificate: the probe asks for it as the peer
// name and the WebSocket and the update download tolerate a name mismatch only for it.
inline constexpr std::string_view localHostName = "ngfw.tavro.local";

// The context label that opens every third-factor proof (label, gateway nonce, client nonce); the gateway checks
// the signature over the same bytes.
inline constexpr std::string_view thirdFactorProofLabel = "TavroThirdFactorProof1";
static_assert(thirdFactorProofLabel.size() == 22, "the proof label is 22 bytes");

} // namespace GatewayConstants
