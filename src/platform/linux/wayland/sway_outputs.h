#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"
#include "platform/linux/wayland/desktop_layout.h"

namespace quorvel::gtk {

// sway's GET_OUTPUTS reply (i3 IPC). sway's IPC does not tell where the
// pointer is; with its default focus_follows_mouse the focused output is the
// one the pointer last moved onto, so that one stands in.
std::expected<DesktopLayout, Error> parse_sway_outputs(std::string_view json);

// GET_OUTPUTS over sway's IPC socket ($SWAYSOCK).
std::expected<DesktopLayout, Error> query_sway(const std::string& socket_path);

}  // namespace quorvel::gtk
