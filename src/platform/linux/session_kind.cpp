#include "platform/linux/session_kind.h"

#include <cstdlib>

namespace quorvel::gtk {
namespace {

bool set(const EnvironmentLookup& environment, std::string_view name) {
    const auto value = environment(name);
    return value && !value->empty();
}

}  // namespace

SessionKind session_kind(const EnvironmentLookup& environment) {
    // A login manager's own word for an X11 session outweighs a
    // WAYLAND_DISPLAY left behind in the user's service environment by an
    // earlier Wayland session.
    if (environment("XDG_SESSION_TYPE") == "x11" && set(environment, "DISPLAY")) return SessionKind::x11;
    if (set(environment, "WAYLAND_DISPLAY") || set(environment, "WAYLAND_SOCKET")) return SessionKind::wayland;
    if (set(environment, "DISPLAY")) return SessionKind::x11;
    return environment("XDG_SESSION_TYPE") == "wayland" ? SessionKind::wayland : SessionKind::x11;
}

SessionKind current_session_kind() {
    return session_kind([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace quorvel::gtk
