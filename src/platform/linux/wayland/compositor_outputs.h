#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "platform/linux/wayland/desktop_layout.h"

namespace quorvel::gtk {

// Asks the running compositor where its outputs are and which one the
// pointer is on.
using LayoutQuery = std::function<std::expected<DesktopLayout, Error>()>;

// How long one compositor query may take before the capture goes on
// without it.
inline constexpr std::chrono::milliseconds compositor_time_limit{2000};

// sway's GET_OUTPUTS reply (i3 IPC). sway's IPC does not tell where the
// pointer is; with its default focus_follows_mouse the focused output is the
// one the pointer last moved onto, so that one stands in.
std::expected<DesktopLayout, Error> parse_sway_outputs(std::string_view json);

// Hyprland's `j/monitors` and `j/cursorpos` replies. Its monitors give
// their size in mode pixels and their position in logical coordinates.
std::expected<DesktopLayout, Error> parse_hyprland_layout(std::string_view monitors_json,
                                                          std::string_view cursor_json);

// KWin's org.kde.KWin.supportInformation() text (its "Screens" section) and
// activeOutputName(): the active output follows the mouse unless the user
// turned that off, when it is the focused window's.
std::expected<DesktopLayout, Error> parse_kwin_layout(std::string_view support_information,
                                                      std::string_view active_output);

// Talking to each compositor.
std::expected<DesktopLayout, Error> query_sway(const std::string& socket_path);
std::expected<DesktopLayout, Error> query_hyprland(const std::string& socket_path);
std::expected<DesktopLayout, Error> query_kwin();

// The compositor this session runs under, from its environment variables
// (read through `variable`, which gives nullopt for an unset one): sway
// ($SWAYSOCK), Hyprland ($HYPRLAND_INSTANCE_SIGNATURE) or KDE
// ($XDG_CURRENT_DESKTOP); empty where none of them tells.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
LayoutQuery layout_query_from_environment(const EnvironmentLookup& variable);
// The same over this process's environment.
LayoutQuery layout_query_from_process_environment();

}  // namespace quorvel::gtk
