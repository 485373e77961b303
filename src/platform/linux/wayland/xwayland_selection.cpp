/*
 * Opens an X connection for a single read of PRIMARY and marks errors from either step as coming
 * from the X bridge.
 */
#include "platform/linux/wayland/xwayland_selection.h"

#include <utility>

#include "platform/linux/x11/x_selection_reader.h"

namespace quorvel::gtk {

std::expected<std::string, Error> read_x_primary(const std::string& x_display, std::chrono::milliseconds timeout) {
    // Fixed before connecting, so the time open() takes is deducted from the transfer's.
    const auto deadline = XSelectionReader::Clock::now() + timeout;
    auto reader = XSelectionReader::open(x_display, "PRIMARY");
    if (!reader) return fail("X bridge: " + reader.error().message);
    auto text = (*reader)->utf8_text(deadline);
    if (!text) return fail("X bridge: primary selection: " + text.error().message);
    return std::move(*text);
}

}  // namespace quorvel::gtk
