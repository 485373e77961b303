#include "platform/linux/x11/x11_focus_tracker.h"

#include "platform/linux/x11/xcb_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/x11/copy_shortcut_classes.h"

namespace quorvel::gtk {

// A window that went away while we looked comes back as a failed request,
// not as a call to the process-wide error handler.
struct X11FocusTracker::Connection : XcbConnection {
    std::uint32_t client_bits = 0;  // the part of an id that names its client
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t window_type = XCB_ATOM_NONE;  // _NET_WM_WINDOW_TYPE
    // The window types of panels and of menus and pop-ups (_NET_WM_WINDOW_TYPE_*).
    std::vector<xcb_atom_t> passing_types;
    xcb_atom_t active_window = XCB_ATOM_NONE;  // _NET_ACTIVE_WINDOW
    xcb_atom_t supported = XCB_ATOM_NONE;      // _NET_SUPPORTED
    xcb_atom_t wm_state = XCB_ATOM_NONE;       // WM_STATE
    std::uint32_t our_client = 0;  // the program's own X client, 0 when unknown
};

namespace {

using Connection = X11FocusTracker::Connection;
using Clock = std::chrono::steady_clock;

constexpr auto focus_return_wait = std::chrono::milliseconds(1000);
constexpr auto look_ahead_lifetime = std::chrono::milliseconds(1000);

std::optional<xcb_window_t> selection_owner(const Connection& connection, xcb_atom_t selection) {
    auto reply =
        xcb_answer(connection.xcb, xcb_get_selection_owner(connection.xcb, selection), xcb_get_selection_owner_reply);
    if (!reply) return std::nullopt;
    return reply->owner;
}

// The deepest window under the pointer: where keys go when the focus
// follows the pointer.
xcb_window_t window_under_pointer(const Connection& connection) {
    xcb_window_t window = connection.root;
    for (int depth = 0; depth < 64; ++depth) {
        auto reply = xcb_answer(connection.xcb, xcb_query_pointer(connection.xcb, window), xcb_query_pointer_reply);
        if (!reply || !reply->same_screen || reply->child == XCB_NONE) break;
        window = reply->child;
    }
    return window;
}

std::optional<xcb_atom_t> intern(xcb_connection_t* xcb, std::string_view name) {
    auto reply = xcb_answer(xcb, xcb_intern_atom(xcb, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                     xcb_intern_atom_reply);
    if (!reply) return std::nullopt;
    return reply->atom;
}

// The atoms of a property of 32-bit atoms (nothing when it is not there).
std::vector<xcb_atom_t> atom_list(const Connection& connection, xcb_window_t window, xcb_atom_t property) {
    auto reply = xcb_answer(connection.xcb, xcb_get_property(connection.xcb, 0, window, property, XCB_ATOM_ATOM, 0, 1024),
                     xcb_get_property_reply);
    if (!reply || reply->format != 32) return {};
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<xcb_atom_t>(atoms, atoms + count);
}

// The window's ancestors from itself up to the child of the root,
// nothing when the window is gone.
std::optional<std::vector<xcb_window_t>> path_to_root(const Connection& connection, xcb_window_t window) {
    std::vector<xcb_window_t> path;
    for (int depth = 0; depth < 64 && window != XCB_NONE && window != connection.root; ++depth) {
        path.push_back(window);
        auto tree = xcb_answer(connection.xcb, xcb_query_tree(connection.xcb, window), xcb_query_tree_reply);
        if (!tree) return std::nullopt;
        window = tree->parent;
    }
    if (path.empty()) return std::nullopt;
    return path;
}

// What the program needs to know of one window on the way up to the root.
struct Level {
    xcb_window_t window = XCB_NONE;
    std::vector<xcb_atom_t> types;  // _NET_WM_WINDOW_TYPE, empty when it has none
    bool override_redirect = false;
    bool class_unknown = false;             // the WM_CLASS request failed
    std::optional<std::string> class_name;  // set when it has a WM_CLASS
};

// The class half of WM_CLASS ("instance\0class\0"); nothing when the
// property is not there.
std::optional<std::string> class_of(const xcb_get_property_reply_t* property) {
    const int length = xcb_get_property_value_length(property);
    if (property->format != 8 || length <= 0) return std::nullopt;
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(property)),
                                 static_cast<std::size_t>(length));
    const std::size_t instance_end = value.find('\0');
    if (instance_end == std::string_view::npos) return std::string();
    const std::string_view rest = value.substr(instance_end + 1);
    return std::string(rest.substr(0, rest.find('\0')));
}

// `window` and its ancestors up to the child of the root, as far as they
// could be followed: a window on the way may be gone. Every question about
// one window goes out at once and the answers come back together: one wait
// per level.
struct Walk {
    std::vector<Level> levels;
    bool complete = false;  // every window on the way was there
};

Walk walk_to_root(const Connection& connection, xcb_window_t window) {
    xcb_connection_t* xcb = connection.xcb;
    Walk walk;
    for (int depth = 0; depth < 64 && window != XCB_NONE && window != connection.root; ++depth) {
        const auto tree_asked = xcb_query_tree(xcb, window);
        const auto types_asked = xcb_get_property(xcb, 0, window, connection.window_type, XCB_ATOM_ATOM, 0, 1024);
        const auto class_asked = xcb_get_property(xcb, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        const auto attributes_asked = xcb_get_window_attributes(xcb, window);
        auto tree = xcb_answer(xcb, tree_asked, xcb_query_tree_reply);
        auto types = xcb_answer(xcb, types_asked, xcb_get_property_reply);
        auto class_property = xcb_answer(xcb, class_asked, xcb_get_property_reply);
        auto attributes = xcb_answer(xcb, attributes_asked, xcb_get_window_attributes_reply);
        Level level;
        level.window = window;
        if (types && types->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(types.get()));
            level.types.assign(atoms, atoms + xcb_get_property_value_length(types.get()) / 4);
        }
        level.override_redirect = !attributes || attributes->override_redirect;
        level.class_unknown = !class_property;
        if (class_property) level.class_name = class_of(class_property.get());
        walk.levels.push_back(std::move(level));
        if (!tree) return walk;
        window = tree->parent;
    }
    walk.complete = !walk.levels.empty();
    return walk;
}

// The class of the window or of its nearest ancestor that has one; nothing
// when none has, or it cannot be told.
std::optional<std::string> window_class(const Walk& walk) {
    for (const Level& level : walk.levels) {
        if (level.class_unknown) return std::nullopt;  // the window is gone
        if (level.class_name) return level.class_name;
    }
    return std::nullopt;
}

// Whether a focus on `window` is the user's, in a program they work in.
// A panel's or a menu's does not count: a window type of panels, menus and
// pop-ups, or an override-redirect top-level (menus and pop-ups, ours and
// the panel's). Nor does a window of ours inside another program's
// (the XEmbed tray icon).
bool is_users_focus(const Connection& connection, xcb_window_t window, const Walk& walk) {
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == connection.root) return false;
    if (!walk.complete) return false;
    const Level& top = walk.levels.back();
    if (top.override_redirect) return false;
    for (const Level& level : walk.levels) {
        if (level.types.empty()) continue;
        for (const xcb_atom_t type : level.types) {
            if (std::ranges::find(connection.passing_types, type) != connection.passing_types.end()) return false;
        }
        break;  // the nearest window that has a type decides
    }
    const std::uint32_t ours = connection.our_client;
    if (ours != 0 && (window & connection.client_bits) == ours && (top.window & connection.client_bits) != ours) {
        return false;
    }
    return true;
}

// Where the keys go now: the focus window, or the window under the pointer
// when the focus follows it; none when nothing has it.
xcb_window_t current_focus(const Connection& connection) {
    auto focus = xcb_answer(connection.xcb, xcb_get_input_focus(connection.xcb), xcb_get_input_focus_reply);
    if (!focus) return XCB_NONE;
    xcb_window_t window = focus->focus;
    if (window == XCB_INPUT_FOCUS_POINTER_ROOT || window == connection.root) window = window_under_pointer(connection);
    return window;
}

// Gives `window` the keyboard focus again: through the window manager where
// it handles _NET_ACTIVE_WINDOW (for the top-level it manages), and
// directly. True once the focus is there, within a bounded wait.
bool give_focus(const Connection& connection, xcb_window_t window) {
    xcb_connection_t* xcb = connection.xcb;
    const auto supported = atom_list(connection, connection.root, connection.supported);
    if (std::ranges::find(supported, connection.active_window) != supported.end()) {
        if (const auto path = path_to_root(connection, window)) {
            // The managed client window is the one with WM_STATE.
            xcb_window_t client = path->back();
            for (const xcb_window_t step : *path) {
                auto state = xcb_answer(xcb, xcb_get_property(xcb, 0, step, connection.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                                 xcb_get_property_reply);
                if (state && state->type != XCB_NONE) {
                    client = step;
                    break;
                }
            }
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = client;
            message.type = connection.active_window;
            message.data.data32[0] = 2;  // a request from a pager, as the user's own
            message.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(xcb, 0, connection.root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&message));
        }
    }
    xcb_set_input_focus(xcb, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    xcb_flush(xcb);
    const auto deadline = Clock::now() + focus_return_wait;
    while (true) {
        auto focus = xcb_answer(xcb, xcb_get_input_focus(xcb), xcb_get_input_focus_reply);
        if (focus && focus->focus == window) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class X11FocusedProgram final : public FocusedProgram {
public:
    X11FocusedProgram(std::shared_ptr<Connection> connection, std::shared_ptr<Clipboard> primary,
                      std::uint32_t client, bool copies)
        : connection_(std::move(connection)), primary_(std::move(primary)), client_(client), copies_(copies) {}

    CopyWay way_of_copying() const override { return copies_ ? CopyWay::ctrl_c : CopyWay::no_key; }

    bool owns_clipboard() override { return owns(connection_->clipboard); }

    std::expected<std::string, Error> selected_text() override {
        if (!owns(XCB_ATOM_PRIMARY)) return fail("PRIMARY: not held by the focused program");
        if (!primary_) return fail("PRIMARY: no way to read it");
        auto text = primary_->get_text();
        if (!text) return text;
        // Checked again: what was read must be what the focused program held.
        if (!owns(XCB_ATOM_PRIMARY)) return fail("PRIMARY: changed hands while it was read");
        return text;
    }

private:
    bool owns(xcb_atom_t selection) const {
        const auto owner = selection_owner(*connection_, selection);
        return owner && *owner != XCB_NONE && (*owner & connection_->client_bits) == client_;
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Clipboard> primary_;
    std::uint32_t client_;
    bool copies_;
};

}  // namespace

struct X11FocusTracker::LookAhead {
    xcb_window_t window = XCB_NONE;
    Walk walk;
    Clock::time_point when;
};

namespace {

// Connects and names the atoms the tracker needs.
std::expected<std::unique_ptr<Connection>, Error> open_connection(const std::string& display_name,
                                                                 std::uint32_t our_window) {
    auto connection = std::make_unique<Connection>();
    if (auto connected = connection->connect(display_name); !connected) {
        return fail("focus: " + connected.error().message);
    }
    xcb_connection_t* xcb = connection->xcb;
    connection->client_bits = ~xcb_get_setup(xcb)->resource_id_mask;
    const auto clipboard = intern(xcb, "CLIPBOARD");
    const auto window_type = intern(xcb, "_NET_WM_WINDOW_TYPE");
    const auto active_window = intern(xcb, "_NET_ACTIVE_WINDOW");
    const auto supported = intern(xcb, "_NET_SUPPORTED");
    const auto wm_state = intern(xcb, "WM_STATE");
    if (!clipboard || !window_type || !active_window || !supported || !wm_state) {
        return fail("focus: cannot name the atoms it needs");
    }
    connection->clipboard = *clipboard;
    connection->window_type = *window_type;
    connection->active_window = *active_window;
    connection->supported = *supported;
    connection->wm_state = *wm_state;
    constexpr std::array<std::string_view, 8> passing = {
        "_NET_WM_WINDOW_TYPE_DOCK",    "_NET_WM_WINDOW_TYPE_MENU",  "_NET_WM_WINDOW_TYPE_POPUP_MENU",
        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
        "_NET_WM_WINDOW_TYPE_COMBO",   "_NET_WM_WINDOW_TYPE_DND"};
    for (const std::string_view name : passing) {
        if (const auto atom = intern(xcb, name)) connection->passing_types.push_back(*atom);
    }
    connection->our_client = our_window & connection->client_bits;
    return connection;
}

// Focus events of a top-level window tell when it, or a window inside it,
// gains the focus: the one thing window managers that do not set
// _NET_ACTIVE_WINDOW (and no window manager at all) leave us to follow.
void watch_focus_of(const Connection& connection, xcb_window_t window) {
    const std::uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
    // A window gone meanwhile answers with an error event, which is dropped.
    xcb_change_window_attributes(connection.xcb, window, XCB_CW_EVENT_MASK, &mask);
}

// The root's property changes (_NET_ACTIVE_WINDOW), its new and re-parented
// children and the focus of each of them; the root's own focus events tell
// of a focus given to the root or to the pointer.
void watch_focus(const Connection& connection) {
    xcb_connection_t* xcb = connection.xcb;
    const std::uint32_t root_mask =
        XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(xcb, connection.root, XCB_CW_EVENT_MASK, &root_mask);
    if (auto tree = xcb_answer(xcb, xcb_query_tree(xcb, connection.root), xcb_query_tree_reply)) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count; ++i) watch_focus_of(connection, children[i]);
    }
    xcb_flush(xcb);
}

// Whether `event` may mean the focus went elsewhere; starts watching a new
// top-level window on the way.
bool focus_may_have_moved(const Connection& connection, const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            return property.window == connection.root && property.atom == connection.active_window;
        }
        case XCB_FOCUS_IN: {
            // A keyboard grab (a menu's, a hotkey's) moves no focus.
            const auto& focus = reinterpret_cast<const xcb_focus_in_event_t&>(event);
            return focus.mode != XCB_NOTIFY_MODE_GRAB && focus.mode != XCB_NOTIFY_MODE_UNGRAB;
        }
        case XCB_CREATE_NOTIFY: {
            const auto& created = reinterpret_cast<const xcb_create_notify_event_t&>(event);
            if (created.parent == connection.root) watch_focus_of(connection, created.window);
            return false;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto& moved = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
            if (moved.parent == connection.root) watch_focus_of(connection, moved.window);
            return false;
        }
        default:
            return false;
    }
}

}  // namespace

std::expected<std::shared_ptr<X11FocusTracker>, Error> X11FocusTracker::open(const std::string& display_name,
                                                                            std::shared_ptr<Clipboard> primary,
                                                                            std::uint32_t our_window) {
    auto connection = open_connection(display_name, our_window);
    if (!connection) return std::unexpected(connection.error());
    auto events = open_connection(display_name, our_window);
    if (!events) return std::unexpected(events.error());
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(std::string("focus: no eventfd: ") + std::strerror(errno));
    return std::make_shared<X11FocusTracker>(std::shared_ptr<Connection>(*std::move(connection)), *std::move(events),
                                             std::move(primary), std::move(wake));
}

X11FocusTracker::X11FocusTracker(std::shared_ptr<Connection> connection, std::unique_ptr<Connection> events,
                                 std::shared_ptr<Clipboard> primary, UniqueFd wake)
    : connection_(std::move(connection)), events_(std::move(events)), primary_(std::move(primary)),
      wake_(std::move(wake)) {
    watcher_ = std::thread([this] { watch(); });
}

namespace {

void signal_eventfd(int fd) {
    const std::uint64_t one = 1;
    // A full counter already wakes the reader.
    (void)!::write(fd, &one, sizeof one);
}

}  // namespace

X11FocusTracker::~X11FocusTracker() {
    {
        std::lock_guard lock(watch_mutex_);
        stopping_ = true;
    }
    signal_eventfd(wake_.get());
    if (watcher_.joinable()) watcher_.join();
}

void X11FocusTracker::look_at_focus(bool asked) {
    auto ahead = std::make_unique<LookAhead>();
    ahead->window = current_focus(*events_);
    if (ahead->window != XCB_NONE && ahead->window != events_->root) {
        ahead->walk = walk_to_root(*events_, ahead->window);
    }
    ahead->when = Clock::now();
    if (is_users_focus(*events_, ahead->window, ahead->walk)) last_users_focus_.store(ahead->window);
    if (!asked) return;
    std::lock_guard lock(watch_mutex_);
    ahead_ = std::move(ahead);
}

// Sleeps in poll() with no timeout: only an X event or a request of ours
// wakes the thread.
void X11FocusTracker::watch() {
    xcb_connection_t* xcb = events_->xcb;
    watch_focus(*events_);
    bool moved = true;  // where the focus is at start
    while (true) {
        while (XcbOwned<xcb_generic_event_t> event{xcb_poll_for_event(xcb)}) {
            if (focus_may_have_moved(*events_, *event)) moved = true;
        }
        bool asked = false;
        {
            std::lock_guard lock(watch_mutex_);
            if (stopping_) return;
            asked = std::exchange(look_now_, false);
        }
        const bool connected = xcb_connection_has_error(xcb) == 0;
        if (connected && (moved || asked)) {
            xcb_flush(xcb);  // the new windows' event masks
            look_at_focus(asked);
            moved = false;
            continue;  // the replies may have brought events in
        }
        xcb_flush(xcb);
        std::array<pollfd, 2> watched = {pollfd{wake_.get(), POLLIN, 0}, pollfd{xcb_get_file_descriptor(xcb), POLLIN, 0}};
        // A broken connection has nothing more to say: only a stop is waited for.
        if (::poll(watched.data(), connected ? 2 : 1, -1) < 0 && errno != EINTR) return;
        if (watched[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
        }
    }
}

void X11FocusTracker::look_ahead() {
    {
        std::lock_guard lock(watch_mutex_);
        look_now_ = true;
    }
    signal_eventfd(wake_.get());
}

std::unique_ptr<X11FocusTracker::LookAhead> X11FocusTracker::take_look_ahead(std::uint32_t window) {
    std::lock_guard lock(watch_mutex_);
    auto ahead = std::move(ahead_);
    // Classes and window types do not change in the time a key is held;
    // an old look is not trusted.
    if (!ahead || ahead->window != window || Clock::now() - ahead->when > look_ahead_lifetime) return nullptr;
    return ahead;
}

std::expected<std::unique_ptr<FocusedProgram>, Error> X11FocusTracker::focused_program() {
    auto focus = xcb_answer(connection_->xcb, xcb_get_input_focus(connection_->xcb), xcb_get_input_focus_reply);
    if (!focus) return fail("focus: the server did not say where the focus is");
    xcb_window_t window = focus->focus;
    if (window == XCB_INPUT_FOCUS_POINTER_ROOT || window == connection_->root) {
        window = window_under_pointer(*connection_);
    }
    Walk levels;
    if (auto ahead = take_look_ahead(window)) {
        levels = std::move(ahead->walk);
    } else if (window != XCB_NONE && window != connection_->root) {
        levels = walk_to_root(*connection_, window);
    }
    // A panel's menu or ours took the focus on the way to the tray entry:
    // the user was in the window that had it before, which gets it back.
    if (!is_users_focus(*connection_, window, levels)) {
        const xcb_window_t last = last_users_focus_.load();
        if (last != XCB_NONE && last != connection_->root) {
            auto last_levels = walk_to_root(*connection_, last);
            if (is_users_focus(*connection_, last, last_levels) && give_focus(*connection_, last)) {
                window = last;
                levels = std::move(last_levels);
            }
        }
    }
    if (window == XCB_NONE) return fail("focus: no window has the keyboard focus");
    if (window == connection_->root) return fail("focus: no program's window has the keyboard focus");
    const auto found_class = window_class(levels);
    // A window without a class is taken to copy, as most programs do.
    const bool copies = !found_class || ctrl_c_copies_in(*found_class);
    return std::make_unique<X11FocusedProgram>(connection_, primary_, window & connection_->client_bits, copies);
}

}  // namespace quorvel::gtk
