/*
 * Maps the user's connection state and the device-VPN state each to one of four coloured SVG
 * resources and renders it as a small pixmap. Both state functions go through svgPixmap, which
 * uses the application's device pixel ratio when the caller passes zero or less. A state value
 * outside the switches ends in a tavro::Exception rather than an empty pixmap.
 */
#include "StatusIcon.h"

#include "Exception.h"

#include <QGuiApplication>
#include <QIcon>

namespace StatusIcon {

namespace {
// Logical size: the pixmap's physical size is this times the ratio, for example 34x34 pixels at a
// ratio of 2.
constexpr QSize iconSize(17, 17);

} // namespace

QPixmap svgPixmap(const char* resource, QSize size, qreal devicePixelRatio) {
    // Any ratio of zero or below means "use the application's"; with no QGuiApplication instance
    // the ratio falls back to 1.0.
    if (devicePixelRatio <= 0) {
        devicePixelRatio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    }
    // QIcon renders the SVG at size times ratio and returns a pixmap tagged with that ratio, so it
    // is drawn at the logical size without blurring.
    return QIcon(resource).pixmap(size, devicePixelRatio);
}

QPixmap getAuthorizationIcon(eState::Auth state, qreal devicePixelRatio) {
    // Captures the ratio once so that each case only names its resource.
    const auto pixmap = [devicePixelRatio](const char* resource) {
        return svgPixmap(resource, iconSize, devicePixelRatio);
    };
    switch (state) {
    case eState::Auth::Disconnected:
        return pixmap(gray);
    case eState::Auth::Error:
        return pixmap(red);
    case eState::Auth::Connected:
        return pixmap(green);
    case eState::Auth::Connecting:
    case eState::Auth::ThirdFactor:
    case eState::Auth::CreatingTunnel:
    case eState::Auth::Processing:
    case eState::Auth::Waiting2FA:
    case eState::Auth::WaitingZTNA:
    case eState::Auth::Waiting2FAAndZTNA:
        return pixmap(blue);
    }
    // Reached only for a value that is none of the listed enumerators, because every listed case
    // returns.
    throw tavro::Exception("getAuthorizationIcon(Auth): Unexpected state: {}", eState::toString(state));
}

QPixmap getDeviceVpnIcon(eState::DeviceVpn state, qreal devicePixelRatio) {
    const auto pixmap = [devicePixelRatio](const char* resource) {
        return svgPixmap(resource, iconSize, devicePixelRatio);
    };
    switch (state) {
    case eState::DeviceVpn::Unauthorized:
        return pixmap(gray);
    case eState::DeviceVpn::Error:
        return pixmap(red);
    case eState::DeviceVpn::Authorized:
        return pixmap(green);
    case eState::DeviceVpn::Processing:
        return pixmap(blue);
    }
    // As above: reached only for a value that is none of the four listed states.
    throw tavro::Exception("getDeviceVpnIcon: Unexpected state: {}", eState::toString(state));
}

} // namespace StatusIcon
