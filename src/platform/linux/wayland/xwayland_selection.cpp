#include "platform/linux/wayland/xwayland_selection.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::gtk {
namespace {

using Clock = std::chrono::steady_clock;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The window the owner puts the text on; destroyed with the connection.
class Requestor {
public:
    Requestor(xcb_connection_t* connection, xcb_window_t root) : connection_(connection) {
        window_ = xcb_generate_id(connection);
        // PropertyChange from the start: INCR steps come as property changes.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    }
    ~Requestor() { xcb_destroy_window(connection_, window_); }
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    xcb_window_t window() const { return window_; }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
};

std::optional<xcb_atom_t> intern(xcb_connection_t* connection, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr),
        &std::free);
    if (!reply) return std::nullopt;
    return reply->atom;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

// The next event that `wanted` accepts; others are dropped (only our own
// window's events come to this connection). Null once the deadline passed
// or the connection broke.
template <class Wanted>
Event next_event(xcb_connection_t* connection, Clock::time_point deadline, Wanted wanted) {
    while (true) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
            Event event(raw, &std::free);
            if (wanted(event.get())) return event;
        }
        if (xcb_connection_has_error(connection)) return {nullptr, &std::free};
        pollfd ready{xcb_get_file_descriptor(connection), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left_until(deadline).count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return {nullptr, &std::free};
    }
}

struct Property {
    xcb_atom_t type = XCB_NONE;
    std::string bytes;
};

// The whole property, deleted once read (that deletion asks an INCR owner
// for the next piece).
std::optional<Property> take_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(
            connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr),
        &std::free);
    if (!reply) return std::nullopt;
    Property result;
    result.type = reply->type;
    const int length = xcb_get_property_value_length(reply.get());
    result.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                        static_cast<std::size_t>(std::max(length, 0)));
    return result;
}

bool is_new_value(const xcb_generic_event_t* event, xcb_window_t window, xcb_atom_t property) {
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    return notify->window == window && notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE;
}

}  // namespace

std::expected<std::string, Error> read_x_primary(const std::string& x_display, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    int screen_number = 0;
    Connection connection(xcb_connect(x_display.c_str(), &screen_number));
    if (xcb_connection_has_error(connection.get())) return fail("X bridge: cannot connect to " + x_display);
    xcb_connection_t* c = connection.get();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return fail("X bridge: no screen on " + x_display);

    const auto primary = intern(c, "PRIMARY");
    const auto utf8 = intern(c, "UTF8_STRING");
    const auto incr = intern(c, "INCR");
    const auto property = intern(c, "QUORVEL_PRIMARY");
    if (!primary || !utf8 || !incr || !property) return fail("X bridge: the server did not answer");

    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, *primary), nullptr), &std::free);
    if (!owner) return fail("X bridge: the server did not answer");
    if (owner->owner == XCB_NONE) return fail("X bridge: there is no primary selection");

    Requestor requestor(c, screens.data->root);
    xcb_convert_selection(c, requestor.window(), *primary, *utf8, *property, XCB_CURRENT_TIME);
    xcb_flush(c);
    Event notified = next_event(c, deadline, [&](const xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        return reinterpret_cast<const xcb_selection_notify_event_t*>(event)->requestor == requestor.window();
    });
    if (!notified) return fail("X bridge: the primary selection's owner did not answer in time");
    if (reinterpret_cast<const xcb_selection_notify_event_t*>(notified.get())->property == XCB_NONE)
        return fail("X bridge: the primary selection holds no text");

    auto first = take_property(c, requestor.window(), *property);
    if (!first) return fail("X bridge: the text could not be read");
    if (first->type != *incr) {
        if (first->type != *utf8) return fail("X bridge: the owner sent something other than text");
        return std::move(first->bytes);
    }
    // INCR: each new value is the next piece, an empty one the end.
    xcb_flush(c);
    std::string text;
    while (true) {
        Event changed = next_event(c, deadline, [&](const xcb_generic_event_t* event) {
            return is_new_value(event, requestor.window(), *property);
        });
        if (!changed) return fail("X bridge: the primary selection's owner did not finish sending it in time");
        auto piece = take_property(c, requestor.window(), *property);
        xcb_flush(c);
        if (!piece) return fail("X bridge: the text could not be read");
        if (piece->bytes.empty()) return text;
        text += piece->bytes;
    }
}

}  // namespace quorvel::gtk
