/*
 * Asks sway for its outputs over a Unix socket and turns the JSON answer into a DesktopLayout.
 * query_sway() sends one request, reads the fixed-size header, then as many payload bytes as the
 * header announces, all under the deadline set at connecting. The payload goes to
 * parse_sway_outputs(), which needs no socket and gives up the whole layout when an active output
 * is unusable.
 */
#include "platform/linux/wayland/sway_outputs.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/linux/wayland/compositor_outputs.h"
#include "platform/linux/wayland/json_fields.h"
#include "platform/linux/wayland/unix_socket_exchange.h"

namespace quorvel::gtk {
namespace {

using nlohmann::json;

// Longest answer read: an outputs list is a few kilobytes.
constexpr std::size_t reply_limit = 4 * 1024 * 1024;

constexpr std::string_view i3_magic = "i3-ipc";
constexpr std::uint32_t i3_get_outputs = 3;

// i3 IPC puts the magic, the payload length and the type before the payload, both numbers in the
// host's byte order. GET_OUTPUTS is sent without a payload: 6 + 4 + 4 = 14 bytes, with length 0.
std::string i3_message(std::uint32_t type, std::string_view payload) {
    std::string message(i3_magic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), sizeof(length));
    message.append(reinterpret_cast<const char*>(&type), sizeof(type));
    message.append(payload);
    return message;
}

}  // namespace

std::expected<DesktopLayout, Error> parse_sway_outputs(std::string_view text) {
    auto outputs = parse_json(text, "sway's outputs");
    if (!outputs) return std::unexpected(outputs.error());
    if (!outputs->is_array()) return fail("sway's outputs are not a list");
    DesktopLayout layout;
    std::optional<std::size_t> focused;
    for (const json& entry : *outputs) {
        // Inactive outputs are passed over before their fields are demanded, so one without a
        // scale does not fail the list.
        if (!entry.is_object() || !bool_field(entry, "active", false)) continue;
        const auto rect = entry.find("rect");
        if (rect == entry.end() || !rect->is_object()) return fail("a sway output has no rect");
        const auto x = int_field(*rect, "x"), y = int_field(*rect, "y");
        const auto width = int_field(*rect, "width"), height = int_field(*rect, "height");
        const auto scale = number_field(entry, "scale");
        if (!x || !y || !width || !height || !scale) return fail("a sway output lacks its rect or scale");
        OutputPlacement output{string_field(entry, "name"), Monitor{*x, *y, *width, *height}, *scale};
        if (auto usable = check_placement(output); !usable) return std::unexpected(usable.error());
        // Before the push, the size is the index this output will get. Skipped entries do not
        // count: if the first of three is inactive and the third focused, it is 1.
        if (bool_field(entry, "focused", false)) focused = layout.outputs.size();
        layout.outputs.push_back(std::move(output));
    }
    return layout_with_pointer(std::move(layout), focused, "sway");
}

std::expected<DesktopLayout, Error> query_sway(const std::string& socket_path) {
    auto exchange = UnixSocketExchange::connect(socket_path, compositor_time_limit);
    if (!exchange) return std::unexpected(exchange.error());
    if (auto sent = exchange->send(i3_message(i3_get_outputs, {})); !sent) return std::unexpected(sent.error());
    auto header = exchange->receive_exactly(i3_magic.size() + 2 * sizeof(std::uint32_t));
    if (!header) return std::unexpected(header.error());
    if (!header->starts_with(i3_magic)) return fail("sway's socket does not speak i3 IPC");
    std::uint32_t length = 0, type = 0;
    // Copied with memcpy because the numbers sit at offsets 6 and 10, which need not be aligned
    // for a std::uint32_t.
    std::memcpy(&length, header->data() + i3_magic.size(), sizeof(length));
    std::memcpy(&type, header->data() + i3_magic.size() + sizeof(length), sizeof(type));
    if (type != i3_get_outputs) return fail("sway answered GET_OUTPUTS with message type " + std::to_string(type));
    // Must precede the read: receive_exactly() allocates the full length up front, and the header
    // can announce almost 4 GiB.
    if (length > reply_limit) return fail("sway's outputs reply is too long");
    auto payload = exchange->receive_exactly(length);
    if (!payload) return std::unexpected(payload.error());
    return parse_sway_outputs(*payload);
}

}  // namespace quorvel::gtk
