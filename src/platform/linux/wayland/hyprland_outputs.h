#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"
#include "platform/linux/wayland/desktop_layout.h"

namespace quorvel::gtk {

// Hyprland's `j/monitors` and `j/cursorpos` replies. Its monitors give
// their size in mode pixels and their position in logical coordinates.
std::expected<DesktopLayout, Error> parse_hyprland_layout(std::string_view monitors_json,
                                                          std::string_view cursor_json);

// Both asked over Hyprland's request socket (.socket.sock), one
// connection each. Without the cursor the focused monitor stands in.
std::expected<DesktopLayout, Error> query_hyprland(const std::string& socket_path);

}  // namespace quorvel::gtk
