#pragma once

#include <string_view>

#include "app/error.h"

struct wl_display;
struct wl_surface;

namespace quorvel::gtk {

// Asks the compositor to activate `surface` with a token another program
// was given for us (xdg_activation_v1): it raises and focuses the window as
// the user's own request. Runs on a private event queue of the display, so
// GDK's own dispatching is untouched; waits for the compositor to have the
// request. Fails when the compositor offers no xdg_activation_v1. A token
// the compositor does not honour fails silently, as the protocol has it.
Outcome activate_surface(wl_display* display, wl_surface* surface, std::string_view token);

}  // namespace quorvel::gtk
