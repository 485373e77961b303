#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::gtk {

// What kind of graphical session the program runs in, decided once at start.
// In a Wayland session X11's global mechanisms (key grabs, XTest, reading
// the root window) either do nothing or make the desktop ask the user for
// consent, so the program uses the desktop's portals and protocols instead.
enum class SessionKind { x11, wayland };

// The value of an environment variable, none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A Wayland compositor to talk to (WAYLAND_DISPLAY or WAYLAND_SOCKET) makes
// a Wayland session, whatever X server XWayland adds beside it. Without one,
// XDG_SESSION_TYPE=wayland counts only when there is no X display either:
// an inherited session type must not take X11's mechanisms away from a
// program that has an X server and nothing else (an ssh -X shell, Xvfb).
// XDG_SESSION_TYPE=x11 with an X display is an X11 session, whatever stale
// WAYLAND_DISPLAY the user's services still carry from an earlier session.
SessionKind session_kind(const EnvironmentLookup& environment);

// session_kind() of this process's environment.
SessionKind current_session_kind();

}  // namespace quorvel::gtk
