/*
 * Gives a test its own X display. It starts Xvfb on a display number that Xvfb picks itself,
 * optionally starts trayer as a system tray, sets DISPLAY to the new display and unsets
 * DBUS_SESSION_BUS_ADDRESS for the session's lifetime. One xcb connection, opened after Xvfb
 * reports its display, serves every query: tray ownership, whether a window is reparented, a
 * window's placement, and clicks made with XTEST. The destructor drops the connection before
 * stopping trayer and then Xvfb, and puts both environment variables back as they were.
 */
#include "DesktopSession.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace tavro::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* screenGeometry = "1024x768x24";
// Between two looks at a condition that has no event to wait on (a process's start-up in another program).
constexpr auto pollStep = std::chrono::milliseconds(20);
// How long stop waits after SIGTERM before it sends SIGKILL.
constexpr auto stopGrace = std::chrono::seconds(5);

// Starts the program with its output discarded; the child ends with this process. The argument vector is built
// before fork, so that the child only calls what is safe between fork and exec.
pid_t spawn(const std::vector<std::string>& args, int keepFd = -1) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // After asking for SIGTERM on the parent's death, the child checks the parent's pid to cover a
    // parent that died before that request took effect.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
    }
    // dup2 gives descriptor 3 without close-on-exec; when keepFd is already 3, dup2 would change
    // nothing, so the flag is cleared directly.
    if (keepFd == 3) {
        ::fcntl(3, F_SETFD, 0);
    } else if (keepFd >= 0) {
        ::dup2(keepFd, 3);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

bool exited(pid_t pid) {
    int status = 0;
    // Does not block, and reaps the child when it has ended.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// xcb replies are allocated with malloc and must be released with free.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// had tells an unset variable apart from one set to an empty string, so restore can unset it
// again.
void remember(const char* name, std::string& value, bool& had) {
    const char* current = std::getenv(name);
    had = current != nullptr;
    value = had ? current : "";
}

void restore(const char* name, const std::string& value, bool had) {
    if (had) {
        ::setenv(name, value.c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

} // namespace

DesktopSession::DesktopSession(bool withTray, int timeoutMs) {
    remember("DISPLAY", m_previousDisplay, m_hadDisplay);
    remember("DBUS_SESSION_BUS_ADDRESS", m_previousBus, m_hadBus);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Runs after DBUS_SESSION_BUS_ADDRESS is unset, so processes started here do not inherit the
    // caller's bus address.
    if (startServer(timeoutMs)) {
        ::setenv("DISPLAY", m_display.c_str(), 1);
        // trayer starts only after DISPLAY names the new server, which trayer inherits.
        if (withTray) {
            startTray(timeoutMs);
        }
    }
}

void DesktopSession::XcbDisconnect::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

DesktopSession::~DesktopSession() {
    // The connection is dropped first, while the server it talks to is still running.
    m_connection.reset();
    stop(m_tray);
    stop(m_server);
    restore("DISPLAY", m_previousDisplay, m_hadDisplay);
    restore("DBUS_SESSION_BUS_ADDRESS", m_previousBus, m_hadBus);
}

bool DesktopSession::startServer(int timeoutMs) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the children; spawn gives Xvfb the write end again
    // as descriptor 3.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Xvfb takes the first free display number itself and writes it to the descriptor once it accepts clients.
    m_server =
        spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screenGeometry, "-nolisten", "tcp", "-noreset"}, fds[1]);
    ::close(fds[1]);
    // The write end was closed just before this, leaving it only to Xvfb, so read sees end-of-file
    // if Xvfb exits without writing.
    std::string number;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads until a full line arrives, Xvfb is gone or the deadline passes; a poll timeout or
    // interruption just goes round to the deadline check.
    while (m_server > 0 && number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is clamped at zero, so poll never gets a negative timeout, which
        // would mean waiting forever.
        if (::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
            continue;
        }
        char buffer[16];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (m_server <= 0 || number.find('\n') == std::string::npos) {
        m_error = "Xvfb did not report a display (is the package xvfb installed?)";
        stop(m_server);
        return false;
    }
    // Appended, not prepended: GCC 12 at -O3 misreads the insertion at the front of a temporary (-Wrestrict).
    m_display = std::string(":").append(number, 0, number.find('\n'));
    // xcb_connect also sets m_screen to the screen number taken from the display name.
    m_connection.reset(xcb_connect(m_display.c_str(), &m_screen));
    if (xcb_connection_has_error(m_connection.get()) != 0) {
        m_error = "cannot connect to the X server on " + m_display;
        return false;
    }
    return true;
}

bool DesktopSession::startTray(int timeoutMs) {
    const std::string displayArg = m_display;
    m_tray = spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                    "--transparent", "false", "--SetDockType", "true"});
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls every 20 ms until trayer owns the tray selection; a trayer that has ended fails at
    // once instead of waiting out the timeout.
    while (!trayOwned()) {
        if (m_tray <= 0 || exited(m_tray)) {
            m_tray = -1;
            m_error = "trayer ended at start (is the package trayer installed?)";
            return false;
        }
        if (Clock::now() >= deadline) {
            m_error = "trayer did not take the tray selection on " + displayArg;
            return false;
        }
        std::this_thread::sleep_for(pollStep);
    }
    return true;
}

bool DesktopSession::trayOwned() const {
    if (!m_connection) {
        return false;
    }
    xcb_connection_t* c = m_connection.get();
    // On screen 0 this is "_NET_SYSTEM_TRAY_S0"; the tray is present when that selection has an
    // owner.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(m_screen);
    const Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr),
        &std::free);
    if (!atom) {
        return false;
    }
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr), &std::free);
    return owner && owner->owner != XCB_NONE;
}

bool DesktopSession::embedded(unsigned long window) const {
    if (!m_connection) {
        return false;
    }
    xcb_connection_t* c = m_connection.get();
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(window)), nullptr), &std::free);
    // A window whose parent is not the root has been reparented, for example into the tray.
    return tree && tree->parent != XCB_NONE && tree->parent != tree->root;
}

unsigned long DesktopSession::root() const {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection.get()));
    // Steps the screen iterator m_screen times to reach the connection's own screen.
    for (int i = 0; i < m_screen && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    return screens.data->root;
}

bool DesktopSession::placement(unsigned long window, Placement& where) const {
    if (!m_connection) {
        return false;
    }
    xcb_connection_t* c = m_connection.get();
    const auto id = static_cast<xcb_window_t>(window);
    // All three requests are sent before waiting on any reply, so they share one round trip.
    const auto geometryCookie = xcb_get_geometry(c, id);
    const auto attributesCookie = xcb_get_window_attributes(c, id);
    const auto originCookie = xcb_translate_coordinates(c, id, static_cast<xcb_window_t>(root()), 0, 0);
    const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr), &std::free);
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, attributesCookie, nullptr), &std::free);
    const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, originCookie, nullptr),
                                                          &std::free);
    // All three replies are needed; the origin is in root coordinates, and the last field is true
    // only when the map state is viewable.
    if (!geometry || !attributes || !origin) {
        return false;
    }
    where = {origin->dst_x, origin->dst_y, geometry->width, geometry->height,
             attributes->map_state == XCB_MAP_STATE_VIEWABLE};
    return true;
}

bool DesktopSession::shows(unsigned long window, int x, int y) const {
    xcb_connection_t* c = m_connection.get();
    const auto top = static_cast<xcb_window_t>(root());
    // Down from the root through the mapped child that holds the point, to the deepest one.
    xcb_window_t current = top;
    while (current != XCB_NONE) {
        // Found when the window lies on the path of mapped children that hold the point, going
        // down from the root.
        if (current == static_cast<xcb_window_t>(window)) {
            return true;
        }
        const Reply<xcb_translate_coordinates_reply_t> step(
            xcb_translate_coordinates_reply(
                c, xcb_translate_coordinates(c, top, current, static_cast<int16_t>(x), static_cast<int16_t>(y)),
                nullptr),
            &std::free);
        if (!step) {
            return false;
        }
        // child is XCB_NONE when no child of current holds the point, which ends the walk.
        current = step->child;
    }
    return false;
}

bool DesktopSession::click(unsigned long window, int x, int y, int button, int count, int timeoutMs) const {
    if (!m_connection) {
        return false;
    }
    xcb_connection_t* c = m_connection.get();
    const auto top = static_cast<xcb_window_t>(root());
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int16_t screenX = 0;
    int16_t screenY = 0;
    // Retries until the window is what the screen shows at that point, so a click does not land on
    // a window that is still being mapped or is covered; fails at the deadline.
    for (;;) {
        const Reply<xcb_translate_coordinates_reply_t> where(
            xcb_translate_coordinates_reply(c,
                                            xcb_translate_coordinates(c, static_cast<xcb_window_t>(window), top,
                                                                      static_cast<int16_t>(x), static_cast<int16_t>(y)),
                                            nullptr),
            &std::free);
        if (!where) {
            return false;
        }
        screenX = where->dst_x;
        screenY = where->dst_y;
        if (shows(window, screenX, screenY)) {
            break;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollStep);
    }
    // The pointer moves to the root coordinates once, and count press-release pairs follow there,
    // so a count of 2 gives a double click.
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, top, screenX, screenY, 0);
    for (int i = 0; i < count; ++i) {
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, static_cast<uint8_t>(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, static_cast<uint8_t>(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // A round trip: the server has taken every request above when its answer comes.
    const Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr),
                                                  &std::free);
    return sync != nullptr;
}

void DesktopSession::stop(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + stopGrace;
    while (!exited(pid)) {
        // After five seconds of polling, SIGKILL and a blocking wait reap the process.
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(pollStep);
    }
    // Reset so that a second stop on the same pid does nothing.
    pid = -1;
}

} // namespace tavro::test
