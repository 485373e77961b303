#include "platform/linux/wayland/compositor_outputs.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/linux/wayland/unix_socket_exchange.h"

namespace quorvel::gtk {
namespace {

using nlohmann::json;

// Longest reply read from a compositor: outputs lists are a few kilobytes.
constexpr std::size_t reply_limit = 4 * 1024 * 1024;

std::expected<json, Error> parse_json(std::string_view text, const char* what) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return fail(std::string(what) + " is not JSON");
    return value;
}

std::optional<std::int32_t> int_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    if (!std::isfinite(value) || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(std::lround(value));
}

std::optional<double> number_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

bool bool_field(const json& object, const char* key, bool otherwise) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return otherwise;
    return found->get<bool>();
}

std::string string_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

Outcome check_placement(const OutputPlacement& output) {
    if (output.area.width <= 0 || output.area.height <= 0 || !(output.scale > 0) ||
        !std::isfinite(output.scale)) {
        return fail("output \"" + output.name + "\" has no usable size or scale");
    }
    return {};
}

std::expected<DesktopLayout, Error> finish(DesktopLayout layout, std::optional<std::size_t> pointer_output,
                                           const char* compositor) {
    if (layout.outputs.empty()) return fail(std::string(compositor) + " lists no active output");
    if (!pointer_output) return fail(std::string(compositor) + " names no output for the pointer");
    layout.pointer_output = *pointer_output;
    return layout;
}

// --- sway ---------------------------------------------------------------

constexpr std::string_view i3_magic = "i3-ipc";
constexpr std::uint32_t i3_get_outputs = 3;

std::string i3_message(std::uint32_t type, std::string_view payload) {
    std::string message(i3_magic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), sizeof(length));
    message.append(reinterpret_cast<const char*>(&type), sizeof(type));
    message.append(payload);
    return message;
}

// --- Hyprland -----------------------------------------------------------

// Hyprland answers one request per connection and then closes it.
std::expected<std::string, Error> ask_hyprland(const std::string& socket_path, std::string_view request) {
    auto exchange = UnixSocketExchange::connect(socket_path, compositor_time_limit);
    if (!exchange) return std::unexpected(exchange.error());
    if (auto sent = exchange->send(request); !sent) return std::unexpected(sent.error());
    return exchange->receive_to_end(reply_limit);
}

// --- KWin ---------------------------------------------------------------

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

std::expected<std::string, Error> call_kwin_string(GDBusConnection* bus, const char* method) {
    GError* error = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus, "org.kde.KWin", "/KWin", "org.kde.KWin", method, nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(compositor_time_limit.count()), nullptr, &error));
    if (!reply) {
        std::string message = error ? error->message : "no reply";
        g_clear_error(&error);
        return fail(std::string("KWin's ") + method + ": " + message);
    }
    const char* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    return std::string(text ? text : "");
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

template <typename Number>
bool read_number(std::string_view& text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool skip(std::string_view& text, char expected) {
    if (text.empty() || text.front() != expected) return false;
    text.remove_prefix(1);
    return true;
}

// "x,y,widthxheight"
std::optional<Monitor> kwin_geometry(std::string_view text) {
    Monitor area;
    if (read_number(text, area.x) && skip(text, ',') && read_number(text, area.y) && skip(text, ',') &&
        read_number(text, area.width) && skip(text, 'x') && read_number(text, area.height) && text.empty()) {
        return area;
    }
    return std::nullopt;
}

}  // namespace

std::expected<DesktopLayout, Error> parse_sway_outputs(std::string_view text) {
    auto outputs = parse_json(text, "sway's outputs");
    if (!outputs) return std::unexpected(outputs.error());
    if (!outputs->is_array()) return fail("sway's outputs are not a list");
    DesktopLayout layout;
    std::optional<std::size_t> focused;
    for (const json& entry : *outputs) {
        if (!entry.is_object() || !bool_field(entry, "active", false)) continue;
        const auto rect = entry.find("rect");
        if (rect == entry.end() || !rect->is_object()) return fail("a sway output has no rect");
        const auto x = int_field(*rect, "x"), y = int_field(*rect, "y");
        const auto width = int_field(*rect, "width"), height = int_field(*rect, "height");
        const auto scale = number_field(entry, "scale");
        if (!x || !y || !width || !height || !scale) return fail("a sway output lacks its rect or scale");
        OutputPlacement output{string_field(entry, "name"), Monitor{*x, *y, *width, *height}, *scale};
        if (auto usable = check_placement(output); !usable) return std::unexpected(usable.error());
        if (bool_field(entry, "focused", false)) focused = layout.outputs.size();
        layout.outputs.push_back(std::move(output));
    }
    return finish(std::move(layout), focused, "sway");
}

std::expected<DesktopLayout, Error> parse_hyprland_layout(std::string_view monitors_json,
                                                          std::string_view cursor_json) {
    auto monitors = parse_json(monitors_json, "Hyprland's monitors");
    if (!monitors) return std::unexpected(monitors.error());
    if (!monitors->is_array()) return fail("Hyprland's monitors are not a list");
    DesktopLayout layout;
    std::optional<std::size_t> focused;
    for (const json& entry : *monitors) {
        if (!entry.is_object() || bool_field(entry, "disabled", false)) continue;
        const auto x = int_field(entry, "x"), y = int_field(entry, "y");
        const auto pixel_width = int_field(entry, "width"), pixel_height = int_field(entry, "height");
        const auto scale = number_field(entry, "scale");
        if (!x || !y || !pixel_width || !pixel_height || !scale || !(*scale > 0)) {
            return fail("a Hyprland monitor lacks its position, size or scale");
        }
        // Transforms 1, 3, 5 and 7 turn the output a quarter.
        const bool turned = int_field(entry, "transform").value_or(0) % 2 == 1;
        const double width = (turned ? *pixel_height : *pixel_width) / *scale;
        const double height = (turned ? *pixel_width : *pixel_height) / *scale;
        OutputPlacement output{string_field(entry, "name"),
                               Monitor{*x, *y, static_cast<std::int32_t>(std::lround(width)),
                                       static_cast<std::int32_t>(std::lround(height))},
                               *scale};
        if (auto usable = check_placement(output); !usable) return std::unexpected(usable.error());
        if (bool_field(entry, "focused", false)) focused = layout.outputs.size();
        layout.outputs.push_back(std::move(output));
    }
    std::optional<std::size_t> under_pointer;
    if (auto cursor = parse_json(cursor_json, "Hyprland's cursor position"); cursor && cursor->is_object()) {
        const auto x = int_field(*cursor, "x"), y = int_field(*cursor, "y");
        for (std::size_t i = 0; x && y && i < layout.outputs.size(); ++i) {
            if (layout.outputs[i].area.contains(Point{*x, *y})) {
                under_pointer = i;
                break;
            }
        }
    }
    return finish(std::move(layout), under_pointer ? under_pointer : focused, "Hyprland");
}

std::expected<DesktopLayout, Error> parse_kwin_layout(std::string_view text, std::string_view active_output) {
    DesktopLayout layout;
    std::optional<std::size_t> active;
    bool in_screens = false;
    std::optional<OutputPlacement> current;
    bool current_enabled = true;
    auto close_current = [&]() -> Outcome {
        if (!current) return {};
        if (current_enabled) {
            if (auto usable = check_placement(*current); !usable) return usable;
            if (current->name == active_output) active = layout.outputs.size();
            layout.outputs.push_back(std::move(*current));
        }
        current.reset();
        current_enabled = true;
        return {};
    };
    std::string_view rest = text;
    std::string_view previous;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Sections are a title underlined with "=".
        if (!line.empty() && line.find_first_not_of('=') == std::string_view::npos) {
            if (in_screens) break;
            in_screens = previous == "Screens";
            previous = line;
            continue;
        }
        previous = line;
        if (!in_screens) continue;
        if (line.starts_with("Screen ") && line.ends_with(":")) {
            if (auto closed = close_current(); !closed) return std::unexpected(closed.error());
            current = OutputPlacement{};
        } else if (current && line.starts_with("Name:")) {
            current->name = std::string(trim(line.substr(5)));
        } else if (current && line.starts_with("Enabled:")) {
            current_enabled = trim(line.substr(8)) != "0";
        } else if (current && line.starts_with("Geometry:")) {
            const auto area = kwin_geometry(trim(line.substr(9)));
            if (!area) return fail("KWin's screen geometry \"" + std::string(line) + "\" is not x,y,WxH");
            current->area = *area;
        } else if (current && line.starts_with("Scale:")) {
            std::string_view value = trim(line.substr(6));
            double scale = 0;
            if (!read_number(value, scale) || !value.empty()) {
                return fail("KWin's screen scale \"" + std::string(line) + "\" is not a number");
            }
            current->scale = scale;
        }
    }
    if (auto closed = close_current(); !closed) return std::unexpected(closed.error());
    return finish(std::move(layout), active, "KWin");
}

std::expected<DesktopLayout, Error> query_sway(const std::string& socket_path) {
    auto exchange = UnixSocketExchange::connect(socket_path, compositor_time_limit);
    if (!exchange) return std::unexpected(exchange.error());
    if (auto sent = exchange->send(i3_message(i3_get_outputs, {})); !sent) return std::unexpected(sent.error());
    auto header = exchange->receive_exactly(i3_magic.size() + 2 * sizeof(std::uint32_t));
    if (!header) return std::unexpected(header.error());
    if (!header->starts_with(i3_magic)) return fail("sway's socket does not speak i3 IPC");
    std::uint32_t length = 0, type = 0;
    std::memcpy(&length, header->data() + i3_magic.size(), sizeof(length));
    std::memcpy(&type, header->data() + i3_magic.size() + sizeof(length), sizeof(type));
    if (type != i3_get_outputs) return fail("sway answered GET_OUTPUTS with message type " + std::to_string(type));
    if (length > reply_limit) return fail("sway's outputs reply is too long");
    auto payload = exchange->receive_exactly(length);
    if (!payload) return std::unexpected(payload.error());
    return parse_sway_outputs(*payload);
}

std::expected<DesktopLayout, Error> query_hyprland(const std::string& socket_path) {
    auto monitors = ask_hyprland(socket_path, "j/monitors");
    if (!monitors) return std::unexpected(monitors.error());
    // Without the cursor the focused monitor stands in.
    auto cursor = ask_hyprland(socket_path, "j/cursorpos");
    return parse_hyprland_layout(*monitors, cursor ? std::string_view(*cursor) : std::string_view());
}

std::expected<DesktopLayout, Error> query_kwin() {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        std::string message = error ? error->message : "no session bus";
        g_clear_error(&error);
        return fail("session bus: " + message);
    }
    auto active = call_kwin_string(bus.get(), "activeOutputName");
    if (!active) return std::unexpected(active.error());
    auto information = call_kwin_string(bus.get(), "supportInformation");
    if (!information) return std::unexpected(information.error());
    return parse_kwin_layout(*information, *active);
}

LayoutQuery layout_query_from_environment(const EnvironmentLookup& variable) {
    if (auto sway = variable("SWAYSOCK"); sway && !sway->empty()) {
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
