#pragma once

// Other programs' windows come and go while the test tools walk the window
// tree: a window listed a moment ago may be gone by the next request about
// it. Xlib's default handler ends the program on that error; with this one
// the request fails to its caller the way Xlib reports failures (a zero
// status, no data), so the window counts as absent. Any other error still
// goes to Xlib's handler.

#include <X11/Xlib.h>

namespace quorvel::testing {

class VanishingWindows {
public:
    // Once, right after the display is opened.
    static void tolerate() { previous() = XSetErrorHandler(&handle); }

    // For a tool that acts on a window it found: whether any window was
    // gone when a request reached the server since the last call.
    static bool went_away() {
        const bool gone = gone_flag();
        gone_flag() = false;
        return gone;
    }

private:
    static int handle(Display* display, XErrorEvent* event) {
        if (event->error_code == BadWindow || event->error_code == BadDrawable) {
            gone_flag() = true;
            return 0;
        }
        return previous()(display, event);
    }

    static XErrorHandler& previous() {
        static XErrorHandler handler = nullptr;
        return handler;
    }

    static bool& gone_flag() {
        static bool gone = false;
        return gone;
    }
};

}  // namespace quorvel::testing
