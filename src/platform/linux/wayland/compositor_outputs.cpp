/*
 * Picks the compositor query for this session from environment variables alone: nothing is
 * contacted until the returned function is called. Sway is tried first, then Hyprland, then KDE,
 * and the first match wins. An empty function comes back when none matches, so callers must test
 * it before calling.
 */
#include "platform/linux/wayland/compositor_outputs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/wayland/hyprland_outputs.h"
#include "platform/linux/wayland/kwin_outputs.h"
#include "platform/linux/wayland/sway_outputs.h"

namespace quorvel::gtk {

LayoutQuery layout_query_from_environment(const EnvironmentLookup& variable) {
    if (auto sway = variable("SWAYSOCK"); sway && !sway->empty()) {
        // The path is captured by value because the query outlives this lookup.
        return [path = *sway] { return query_sway(path); };
    }
    if (auto signature = variable("HYPRLAND_INSTANCE_SIGNATURE"); signature && !signature->empty()) {
        // Hyprland 0.40 moved its sockets from /tmp into the runtime folder.
        std::string path = "/tmp/hypr/" + *signature + "/.socket.sock";
        if (auto runtime = variable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
            std::string newer = *runtime + "/hypr/" + *signature + "/.socket.sock";
            struct stat info{};
            if (::stat(newer.c_str(), &info) == 0) path = std::move(newer);
        }
        return [path] { return query_hyprland(path); };
    }
    if (auto desktop = variable("XDG_CURRENT_DESKTOP")) {
        std::string_view names = *desktop;
        while (!names.empty()) {
            const std::size_t end = names.find(':');
            // The variable is a colon-separated list: "X:KDE" compares "X", drops two characters,
            // then matches "KDE". Without a colon, end is npos and substr takes the whole rest.
            if (names.substr(0, end) == "KDE") return [] { return query_kwin(); };
            names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
        }
    }
    return {};
}

LayoutQuery layout_query_from_process_environment() {
    return layout_query_from_environment([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace quorvel::gtk
