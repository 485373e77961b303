#pragma once

// Other programs' windows come and go while the test tools walk the window
// tree: a window listed a moment ago may be gone by the next request about
// it. Xlib's default handler ends the program on that error; with this one
// the request fails to its caller the way Xlib reports failures (a zero
// status, no data), so the window counts as absent. Any other error still
// goes to Xlib's handler.

#include <X11/Xlib.h>

namespace quorvel::testing {

namespace vanishing_windows_detail {
inline XErrorHandler xlib_handler = nullptr;
inline bool window_gone = false;

inline int handle(Display* display, XErrorEvent* event) {
    if (event->error_code != BadWindow && event->error_code != BadDrawable) return xlib_handler(display, event);
    window_gone = true;
    return 0;
}
}  // namespace vanishing_windows_detail

// Once, right after the display is opened.
inline void tolerate_vanishing_windows() {
    vanishing_windows_detail::xlib_handler = XSetErrorHandler(&vanishing_windows_detail::handle);
}

// For a tool that acts on a window it found: whether a request since the
// last call was about a window that had gone.
inline bool window_went_away() {
    const bool gone = vanishing_windows_detail::window_gone;
    vanishing_windows_detail::window_gone = false;
    return gone;
}

}  // namespace quorvel::testing
