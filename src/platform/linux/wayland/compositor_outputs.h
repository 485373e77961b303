#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/error.h"
#include "platform/linux/wayland/desktop_layout.h"

namespace quorvel::gtk {

// Asks the running compositor where its outputs are and which one the
// pointer is on.
using LayoutQuery = std::function<std::expected<DesktopLayout, Error>()>;

// How long one compositor query may take before the capture goes on
// without it.
inline constexpr std::chrono::milliseconds compositor_time_limit{2000};

// The compositor this session runs under, from its environment variables
// (read through `variable`, which gives nullopt for an unset one): sway
// ($SWAYSOCK), Hyprland ($HYPRLAND_INSTANCE_SIGNATURE) or KDE
// ($XDG_CURRENT_DESKTOP); empty where none of them tells.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
LayoutQuery layout_query_from_environment(const EnvironmentLookup& variable);
// The same over this process's environment.
LayoutQuery layout_query_from_process_environment();

}  // namespace quorvel::gtk
