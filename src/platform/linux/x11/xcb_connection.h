#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/error.h"

namespace quorvel::gtk {

// An XCB connection of its own and the root window of its screen; closed
// when it goes, never copied. XCB rather than Xlib: a failed request comes
// back as a value, where Xlib would call the process-wide error handler
// that GDK also sets.
struct XcbConnection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = XCB_NONE;

    XcbConnection() = default;
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;
    ~XcbConnection() {
        if (xcb != nullptr) xcb_disconnect(xcb);
    }

    // `display_name` empty: $DISPLAY. XAUTHORITY is honoured as by every X
    // client.
    Outcome connect(const std::string& display_name) {
        int screen_number = 0;
        xcb = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
        if (xcb_connection_has_error(xcb) != 0) return fail("cannot open X display '" + display_name + "'");
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) return fail("the display has no screen " + std::to_string(screen_number));
        root = screens.data->root;
        return {};
    }
};

// XCB hands out replies and events from malloc.
struct FreeXcbReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using XcbOwned = std::unique_ptr<Reply, FreeXcbReply>;

// Waits for the reply; a request that failed gives none (its error is
// dropped: the caller only needs to know there is no answer).
template <class Reply, class Cookie>
XcbOwned<Reply> xcb_answer(xcb_connection_t* xcb, Cookie cookie,
                           Reply* (*get_reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    xcb_generic_error_t* error = nullptr;
    XcbOwned<Reply> reply(get_reply(xcb, cookie, &error));
    std::free(error);
    return reply;
}

}  // namespace quorvel::gtk
