#include "platform/linux/session_kind.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorvel::gtk {
namespace {

TEST(SessionKind, FollowsTheEnvironment) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        SessionKind expected;
    };
    const Case cases[] = {
        {"GNOME, KDE, sway: a compositor and XWayland", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, SessionKind::wayland},
        {"a compositor without XWayland", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-1"}}, SessionKind::wayland},
        {"a compositor, session type unknown (started by hand)", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, SessionKind::wayland},
        {"a socket handed over instead of a name", {{"WAYLAND_SOCKET", "5"}, {"DISPLAY", ":0"}}, SessionKind::wayland},
        {"a Wayland session, no display variables at all", {{"XDG_SESSION_TYPE", "wayland"}}, SessionKind::wayland},
        {"an X11 session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, SessionKind::x11},
        {"an X11 login with a stale WAYLAND_DISPLAY from an earlier session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, SessionKind::x11},
        {"Xvfb alone", {{"DISPLAY", ":99"}}, SessionKind::x11},
        {"a Wayland session's type inherited by an X-only shell", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", "localhost:10.0"}}, SessionKind::x11},
        {"an empty WAYLAND_DISPLAY is none", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, SessionKind::x11},
        {"a tty session", {{"XDG_SESSION_TYPE", "tty"}}, SessionKind::x11},
        {"nothing set", {}, SessionKind::x11},
    };
    for (const auto& c : cases) {
        const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            const auto found = c.environment.find(std::string(name));
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(session_kind(lookup), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quorvel::gtk
