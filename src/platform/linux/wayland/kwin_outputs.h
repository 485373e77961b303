#pragma once

#include <expected>
#include <string_view>

#include "app/error.h"
#include "platform/linux/wayland/desktop_layout.h"

namespace quorvel::gtk {

// KWin's org.kde.KWin.supportInformation() text (its "Screens" section) and
// activeOutputName(): the active output follows the mouse unless the user
// turned that off, when it is the focused window's.
std::expected<DesktopLayout, Error> parse_kwin_layout(std::string_view support_information,
                                                      std::string_view active_output);

// Both asked of org.kde.KWin at /KWin on the session bus.
std::expected<DesktopLayout, Error> query_kwin();

}  // namespace quorvel::gtk
