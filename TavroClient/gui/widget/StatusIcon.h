#pragma once

#include "Ipc/States.h"

#include <QPixmap>

// The small coloured person icons of the connection states: grey down, red failed, green up, blue in progress.
namespace StatusIcon {

// 17x17 logical pixels drawn at the given device pixel ratio (0: the application's), so they stay sharp.
// Throws tavro::Exception "getAuthorizationIcon(Auth): Unexpected state: {}" above 9.
QPixmap getAuthorizationIcon(eState::Auth state, qreal devicePixelRatio = 0);
// Throws tavro::Exception "getDeviceVpnIcon: Unexpected state: {}" outside 0-3.
QPixmap getDeviceVpnIcon(eState::DeviceVpn state, qreal devicePixelRatio = 0);

// An SVG resource drawn at a logical size and a device pixel ratio (0: the application's).
QPixmap svgPixmap(const char* resource, QSize size, qreal devicePixelRatio);

inline constexpr const char* gray = ":/images/account_gray.svg";
inline constexpr const char* red = ":/images/account_red.svg";
inline constexpr const char* green = ":/images/account_green.svg";
inline constexpr const char* blue = ":/images/account_blue.svg";

} // namespace StatusIcon
