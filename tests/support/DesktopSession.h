#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

struct xcb_connection_t;

namespace tavro::test {

// A throw-away X desktop for the tray program: Xvfb on a display number it picks itself (so parallel tests never
// meet) and, unless asked not to, Debian's trayer as the XEmbed tray host. The constructor returns once the tray
// selection has an owner (or the time is up: see valid()). This process gets DISPLAY and loses
// DBUS_SESSION_BUS_ADDRESS, so that Qt talks XEmbed to trayer instead of looking for a StatusNotifier host on a
// bus; the previous values come back on destruction. Only the processes started here are stopped; they also end
// when this process dies.
class DesktopSession {
public:
    explicit DesktopSession(bool withTray = true, int timeoutMs = 15000);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Xvfb runs and, with a tray, the tray host owns the selection.
    bool valid() const { return m_error.empty(); }
    // Why not, for the test's failure message.
    const std::string& error() const { return m_error; }
    // ":<n>".
    const std::string& display() const { return m_display; }

    // Whether a tray host owns the tray selection of the display's first screen right now.
    bool trayOwned() const;

    // Moves the pointer to (x, y) in the window's own coordinates and clicks the button (1 left, 2 middle,
    // 3 right) count times through the X server (XTEST), as a user's hand would: the program sees real events
    // with real screen positions, also in a window that the tray host has embedded. The click waits (within
    // timeoutMs) until that point of the screen shows the window: a window being embedded or laid out again by
    // another program is not there yet, and a click would reach whatever is. Returns once the server has taken
    // the events (the program reads them from its event loop); false when the point never showed the window.
    bool click(unsigned long window, int x, int y, int button, int count = 1, int timeoutMs = 5000) const;

    // The window's place on the screen and its size as the server has them now; false when it has none.
    struct Placement {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool viewable = false;
        bool operator==(const Placement&) const = default;
    };
    bool placement(unsigned long window, Placement& where) const;

    // Whether the window sits inside another one (a tray host's socket) rather than on the root window.
    bool embedded(unsigned long window) const;

private:
    bool startServer(int timeoutMs);
    bool startTray(int timeoutMs);
    unsigned long root() const;
    // Whether the window, or one of its ancestors, is what the screen shows at (x, y) of the root window.
    bool shows(unsigned long window, int x, int y) const;
    static void stop(pid_t& pid);

    struct XcbDisconnect {
        void operator()(xcb_connection_t* connection) const;
    };

    std::unique_ptr<xcb_connection_t, XcbDisconnect> m_connection;
    int m_screen = 0;
    pid_t m_server = -1;
    pid_t m_tray = -1;
    std::string m_display;
    std::string m_error;
    std::string m_previousDisplay;
    std::string m_previousBus;
    bool m_hadDisplay = false;
    bool m_hadBus = false;
};

} // namespace tavro::test
