/*
 * Queries the window manager about a window and sends it requests, as a pager or title bar would,
 * over an xcb connection of its own. The constructor connects and finds the root window of the
 * display's screen. Queries go through atom(), which turns names into atoms, and cardinals(),
 * which reads 32-bit property arrays; iconify and close go through sendToRoot. Nothing is cached,
 * so each call asks the server again.
 */
#include "x11_desktop.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

// Replies of xcb are malloc'ed and freed with free().
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Own(T* reply) {
    return Reply<T>(reply, &std::free);
}

constexpr uint32_t kIconicState = 3;

}  // namespace

X11Desktop::X11Desktop() {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even on failure, and it must still be disconnected;
    // connection_ then stays null and connected() is false.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The screen number comes from $DISPLAY; the loop steps through the root list to that screen.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    connection_ = connection;
    root_ = screens.data->root;
}

X11Desktop::~X11Desktop() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

uint32_t X11Desktop::atom(const std::string& name) {
    auto reply = Own(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : static_cast<uint32_t>(XCB_ATOM_NONE);
}

std::vector<uint32_t> X11Desktop::cardinals(uint32_t window, const std::string& property,
                                            uint32_t type) {
    std::vector<uint32_t> values;
    if (connection_ == nullptr) {
        return values;
    }
    auto reply = Own(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(property), type, 0, 1024),
        nullptr));
    if (!reply || reply->format != 32) {
        return values;
    }
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes, so dividing by 4 gives the count of 32-bit values.
    values.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
    return values;
}

std::string X11Desktop::windowManager() {
    // The window manager names a check window on the root; the name is read from that window.
    const std::vector<uint32_t> check =
        cardinals(root_, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
    if (check.empty()) {
        return {};
    }
    auto reply =
        Own(xcb_get_property_reply(connection_,
                                   xcb_get_property(connection_, 0, check[0], atom("_NET_WM_NAME"),
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                   nullptr));
    if (!reply || xcb_get_property_value_length(reply.get()) == 0) {
        // Keeps the result non-empty whenever a check window exists, so "empty" only ever means
        // that no window manager is running.
        return "(unnamed)";
    }
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<size_t>(xcb_get_property_value_length(reply.get()))};
}

std::vector<std::string> X11Desktop::allowedActions(uint32_t window) {
    std::vector<std::string> names;
    for (uint32_t action : cardinals(window, "_NET_WM_ALLOWED_ACTIONS", XCB_ATOM_ATOM)) {
        // Each atom in the list costs one round trip to get its name.
        auto reply = Own(
            xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, action), nullptr));
        if (reply) {
            names.emplace_back(xcb_get_atom_name_name(reply.get()),
                               xcb_get_atom_name_name_length(reply.get()));
        }
    }
    return names;
}

bool X11Desktop::allows(uint32_t window, const std::string& action) {
    for (const std::string& name : allowedActions(window)) {
        if (name == action) {
            return true;
        }
    }
    return false;
}

bool X11Desktop::iconic(uint32_t window) {
    const uint32_t wmState = atom("WM_STATE");
    const std::vector<uint32_t> state = cardinals(window, "WM_STATE", wmState);
    return !state.empty() && state[0] == kIconicState;
}

void X11Desktop::sendToRoot(uint32_t window, const std::string& message,
                            const uint32_t (&data)[5]) {
    if (connection_ == nullptr) {
        return;
    }
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof(event));
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(message);
    // data binds a reference to an array, so sizeof gives all 20 bytes of the five values.
    std::memcpy(event.data.data32, data, sizeof(data));
    // EWMH and ICCCM requests go to the root window with these masks, so the window manager, which
    // holds substructure redirect on the root, receives them.
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // Flushed at once, so the request is sent before the caller starts waiting on the result.
    xcb_flush(connection_);
}

void X11Desktop::iconify(uint32_t window) {
    // The ICCCM request to change state, with IconicState as its argument.
    sendToRoot(window, "WM_CHANGE_STATE", {kIconicState, 0, 0, 0, 0});
}

void X11Desktop::close(uint32_t window) {
    // Time 0 (now), source 2: a pager or task bar, which window managers obey.
    sendToRoot(window, "_NET_CLOSE_WINDOW", {0, 2, 0, 0, 0});
}
