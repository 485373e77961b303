/*
 * Asks KWin over the session bus for the active output's name and its support information, then
 * reads the outputs out of that human-readable text. The parser walks it line by line, ignores
 * everything outside the "Screens" section, and gathers one screen at a time until the next screen
 * or the end of the section completes it. Only then is the screen checked, compared with the
 * active name and added to the layout. Any failed call or malformed geometry or scale ends the
 * whole query with an error.
 */
#include "platform/linux/wayland/kwin_outputs.h"

#include <gio/gio.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/wayland/compositor_outputs.h"

namespace quorvel::gtk {
namespace {

// Deleters that let unique_ptr drop GLib references on every return path; unique_ptr does not call
// them for null.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

// Calls a KWin method that takes no arguments and answers with one string. A reply of any other
// type fails the call itself, which is why the unpacking below needs no type check. With
// NO_AUTO_START the bus does not launch KWin for the sake of the question.
std::expected<std::string, Error> call_kwin_string(GDBusConnection* bus, const char* method) {
    GError* error = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus, "org.kde.KWin", "/KWin", "org.kde.KWin", method, nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(compositor_time_limit.count()), nullptr, &error));
    if (!reply) {
        // The message is copied before g_clear_error frees it.
        std::string message = error ? error->message : "no reply";
        g_clear_error(&error);
        return fail(std::string("KWin's ") + method + ": " + message);
    }
    const char* text = nullptr;
    // "&s" borrows the text from the reply, so it is copied into a string before the reply is
    // released.
    g_variant_get(reply.get(), "(&s)", &text);
    return std::string(text ? text : "");
}

// Returns a narrower view of the same characters, so the caller's text must outlive it. The
// carriage return is stripped for lines that end in CRLF.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Reads a number at the front of text and moves text past it; on failure text stays as it was.
// from_chars takes no leading blanks or plus sign and ignores the locale, so the decimal separator
// is always a point.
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
    // Each step consumes its part and the && chain stops at the first mismatch. "1920,0,2560x1440"
    // gives x 1920, y 0, width 2560 and height 1440; anything left over after the height makes it
    // invalid.
    if (read_number(text, area.x) && skip(text, ',') && read_number(text, area.y) && skip(text, ',') &&
        read_number(text, area.width) && skip(text, 'x') && read_number(text, area.height) && text.empty()) {
        return area;
    }
    return std::nullopt;
}

}  // namespace

std::expected<DesktopLayout, Error> parse_kwin_layout(std::string_view text, std::string_view active_output) {
    DesktopLayout layout;
    std::optional<std::size_t> active;
    bool in_screens = false;
    std::optional<OutputPlacement> current;
    bool current_enabled = true;
    // Finishes the screen being gathered, if there is one. A disabled screen is dropped unchecked,
    // so odd values in it do no harm. The active index is taken before the push and thus counts
    // enabled screens only.
    auto close_current = [&]() -> Outcome {
        if (!current) return {};
        if (current_enabled) {
            if (auto usable = check_placement(*current); !usable) return usable;
            if (current->name == active_output) active = layout.outputs.size();
            layout.outputs.push_back(std::move(*current));
        }
        current.reset();
        // A screen without an "Enabled:" line counts as enabled, so the flag must not carry over
        // from the screen before.
        current_enabled = true;
        return {};
    };
    std::string_view rest = text;
    std::string_view previous;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        // The last line may lack a newline; then the whole rest is consumed, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Sections are a title underlined with "=".
        if (!line.empty() && line.find_first_not_of('=') == std::string_view::npos) {
            // The next section's underline ends the search. Its title has already gone through the
            // loop as an ordinary line.
            if (in_screens) break;
            in_screens = previous == "Screens";
            previous = line;
            continue;
        }
        previous = line;
        if (!in_screens) continue;
        // A header such as "Screen 0:" completes the previous screen and opens a new one; the
        // field lines below count only while one is open.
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
            // The leftover check refuses a value such as "1.25x", of which read_number alone would
            // accept the front part.
            if (!read_number(value, scale) || !value.empty()) {
                return fail("KWin's screen scale \"" + std::string(line) + "\" is not a number");
            }
            current->scale = scale;
        }
    }
    // No header follows the last screen, so it is completed here.
    if (auto closed = close_current(); !closed) return std::unexpected(closed.error());
    return layout_with_pointer(std::move(layout), active, "KWin");
}

std::expected<DesktopLayout, Error> query_kwin() {
    GError* error = nullptr;
    // g_bus_get_sync returns a reference to the shared session connection; the deleter gives back
    // that reference only.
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

}  // namespace quorvel::gtk
