/*
 * Asks Hyprland for its monitors and its cursor position over the request socket and turns the two
 * JSON answers into one DesktopLayout. query_hyprland does the asking and parse_hyprland_layout
 * works on plain text alone, so the two steps share no state. Sizes arrive in mode pixels and
 * leave in logical units, the same units as the positions. The monitors answer is required, while
 * a missing or unreadable cursor answer only changes how the pointer's output is chosen.
 */
#include "platform/linux/wayland/hyprland_outputs.h"

#include <cmath>
#include <optional>
#include <string>

#include "platform/linux/wayland/compositor_outputs.h"
#include "platform/linux/wayland/json_fields.h"
#include "platform/linux/wayland/unix_socket_exchange.h"

namespace quorvel::gtk {
namespace {

using nlohmann::json;

// Longest answer read: a monitors list is a few kilobytes.
constexpr std::size_t reply_limit = 4 * 1024 * 1024;

// Hyprland answers one request per connection and then closes it.
std::expected<std::string, Error> ask_hyprland(const std::string& socket_path, std::string_view request) {
    auto exchange = UnixSocketExchange::connect(socket_path, compositor_time_limit);
    if (!exchange) return std::unexpected(exchange.error());
    if (auto sent = exchange->send(request); !sent) return std::unexpected(sent.error());
    // The close marks the end of the answer, so the read goes on to the end of the stream with
    // reply_limit as its cap.
    return exchange->receive_to_end(reply_limit);
}

}  // namespace

std::expected<DesktopLayout, Error> parse_hyprland_layout(std::string_view monitors_json,
                                                          std::string_view cursor_json) {
    auto monitors = parse_json(monitors_json, "Hyprland's monitors");
    if (!monitors) return std::unexpected(monitors.error());
    if (!monitors->is_array()) return fail("Hyprland's monitors are not a list");
    DesktopLayout layout;
    std::optional<std::size_t> focused;
    for (const json& entry : *monitors) {
        // Disabled monitors are skipped before their fields are looked at, so one without a size
        // does not fail the whole layout.
        if (!entry.is_object() || bool_field(entry, "disabled", false)) continue;
        const auto x = int_field(entry, "x"), y = int_field(entry, "y");
        const auto pixel_width = int_field(entry, "width"), pixel_height = int_field(entry, "height");
        const auto scale = number_field(entry, "scale");
        // The scale divides the size below, so zero and negative values are refused here; the
        // negated comparison would refuse NaN too.
        if (!x || !y || !pixel_width || !pixel_height || !scale || !(*scale > 0)) {
            return fail("a Hyprland monitor lacks its position, size or scale");
        }
        // Transforms 1, 3, 5 and 7 turn the output a quarter.
        const bool turned = int_field(entry, "transform").value_or(0) % 2 == 1;
        // A 3840x2160 mode at scale 1.5 is 2560x1440 logical; with transform 1 the sides swap
        // first, giving 1440x2560.
        const double width = (turned ? *pixel_height : *pixel_width) / *scale;
        const double height = (turned ? *pixel_width : *pixel_height) / *scale;
        OutputPlacement output{string_field(entry, "name"),
                               Monitor{*x, *y, static_cast<std::int32_t>(std::lround(width)),
                                       static_cast<std::int32_t>(std::lround(height))},
                               *scale};
        if (auto usable = check_placement(output); !usable) return std::unexpected(usable.error());
        // Taken before the push, so it is the index this output is about to get. It counts only
        // the outputs kept, not the entries in the JSON list.
        if (bool_field(entry, "focused", false)) focused = layout.outputs.size();
        layout.outputs.push_back(std::move(output));
    }
    std::optional<std::size_t> under_pointer;
    // An empty cursor_json does not parse, which leaves under_pointer unset just as a failed
    // request should.
    if (auto cursor = parse_json(cursor_json, "Hyprland's cursor position"); cursor && cursor->is_object()) {
        const auto x = int_field(*cursor, "x"), y = int_field(*cursor, "y");
        // Testing x and y in the loop condition means a cursor without both coordinates matches no
        // output. The first output that contains the point wins.
        for (std::size_t i = 0; x && y && i < layout.outputs.size(); ++i) {
            if (layout.outputs[i].area.contains(Point{*x, *y})) {
                under_pointer = i;
                break;
            }
        }
    }
    // The output under the pointer goes before the focused one. Both can be unset, and
    // layout_with_pointer is handed that case as well.
    return layout_with_pointer(std::move(layout), under_pointer ? under_pointer : focused, "Hyprland");
}

std::expected<DesktopLayout, Error> query_hyprland(const std::string& socket_path) {
    auto monitors = ask_hyprland(socket_path, "j/monitors");
    if (!monitors) return std::unexpected(monitors.error());
    // Without the cursor the focused monitor stands in.
    auto cursor = ask_hyprland(socket_path, "j/cursorpos");
    // The views point into the two strings held here, which outlive the call.
    return parse_hyprland_layout(*monitors, cursor ? std::string_view(*cursor) : std::string_view());
}

}  // namespace quorvel::gtk
