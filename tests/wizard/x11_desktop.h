// What the window manager of an X display says about a window, and the
// requests a user makes through it (its title-bar buttons, a pager): plain
// X11 protocol on a connection of its own, so that nothing goes through the
// program's Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

class X11Desktop {
public:
    // Connects to $DISPLAY; connected() is false without one.
    X11Desktop();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool connected() const { return connection_ != nullptr; }
    // The running window manager's name; empty when none is in charge.
    std::string windowManager();
    // What the window manager lets the user do with a window:
    // "_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE", ...
    std::vector<std::string> allowedActions(uint32_t window);
    bool allows(uint32_t window, const std::string& action);
    // Whether the window manager holds the window iconified (WM_STATE).
    bool iconic(uint32_t window);
    // The minimise button: asks the window manager to iconify the window.
    void iconify(uint32_t window);
    // The close button, as a pager or the title bar asks for it.
    void close(uint32_t window);

private:
    uint32_t atom(const std::string& name);
    std::vector<uint32_t> cardinals(uint32_t window, const std::string& property, uint32_t type);
    void sendToRoot(uint32_t window, const std::string& message, const uint32_t (&data)[5]);

    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
};
