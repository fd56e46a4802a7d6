/*
 * Checks that StatusIcon maps each authorization state and each device-VPN state to its coloured
 * SVG, and that it throws for states outside those ranges. Each icon is compared pixel for pixel
 * with the drawing rendered by svgPixmap at 17x17 and ratio 2.0.
 */
#include "gui/widget/StatusIcon.h"

#include <QImage>
#include <gtest/gtest.h>
#include <string>

namespace {

QImage drawing(const char* resource) {
    return StatusIcon::svgPixmap(resource, {17, 17}, 2.0).toImage();
}

// Returns the std::exception message, or "nothing thrown", so the expected text can be compared
// with EXPECT_EQ.
template <typename Call> std::string thrownBy(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "nothing thrown";
}

} // namespace

TEST(StatusIcon, EveryStateHasItsColourAndOthersEndTheClient) {
    // Indexed by the numeric value of eState::Auth: 0 is gray, 1 red, 5 green, all others blue.
    const char* authIcons[] = {StatusIcon::gray, StatusIcon::red,   StatusIcon::blue, StatusIcon::blue,
                               StatusIcon::blue, StatusIcon::green, StatusIcon::blue, StatusIcon::blue,
                               StatusIcon::blue, StatusIcon::blue};
    for (int state = 0; state < 10; ++state) {
        const QPixmap icon = StatusIcon::getAuthorizationIcon(static_cast<eState::Auth>(state), 2.0);
        // At ratio 2.0 the pixmap is 34x34 pixels but reports 17x17 device-independent pixels.
        EXPECT_EQ(icon.deviceIndependentSize(), QSizeF(17, 17)) << state;
        EXPECT_EQ(icon.size(), QSize(34, 34)) << state;
        EXPECT_EQ(icon.toImage(), drawing(authIcons[state])) << state;
    }
    // 10, the first value past the mapped states, throws, here with the default ratio.
    EXPECT_EQ(thrownBy([] { StatusIcon::getAuthorizationIcon(static_cast<eState::Auth>(10)); }),
              "getAuthorizationIcon(Auth): Unexpected state: Unknown");

    const char* deviceIcons[] = {StatusIcon::gray, StatusIcon::red, StatusIcon::green, StatusIcon::blue};
    for (int state = 0; state < 4; ++state) {
        EXPECT_EQ(StatusIcon::getDeviceVpnIcon(static_cast<eState::DeviceVpn>(state), 2.0).toImage(),
                  drawing(deviceIcons[state]))
            << state;
    }
    // Both neighbours of the valid range 0..3 must throw the same message.
    for (const int state : {-1, 4}) {
        EXPECT_EQ(thrownBy([state] { StatusIcon::getDeviceVpnIcon(static_cast<eState::DeviceVpn>(state)); }),
                  "getDeviceVpnIcon: Unexpected state: Unknown")
            << state;
    }
    // The four colours differ.
    EXPECT_NE(drawing(StatusIcon::gray), drawing(StatusIcon::red));
    EXPECT_NE(drawing(StatusIcon::green), drawing(StatusIcon::blue));
}
