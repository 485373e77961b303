#include "platform/linux/wayland/portal_global_shortcuts.h"

#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "reading/hotkeys.h"

namespace quorvel::gtk {

namespace {

constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
// The same at every start: KDE names the shortcuts' component after it (its
// portal has no application id for a program outside a sandbox), so the
// bindings and the user's own key choices are found again.
constexpr const char* shortcuts_session_token = "quorvelread";

int milliseconds(std::chrono::milliseconds duration) { return static_cast<int>(duration.count()); }

// Each shortcut of an a(sa{sv}) list by its id, with the keys the desktop
// says start it (its "trigger_description"; nothing when it gives none).
using Listed = std::map<std::string, std::optional<std::string>, std::less<>>;

Listed listed_shortcuts(GVariant* shortcuts) {
    Listed listed;
    if (shortcuts == nullptr || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return listed;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        GVariantPtr owned(properties);
        const gchar* trigger = nullptr;
        std::optional<std::string> description;
        if (g_variant_lookup(properties, "trigger_description", "&s", &trigger)) description = trigger;
        listed[id] = std::move(description);
    }
    return listed;
}

// The shortcuts a results vardict lists.
Listed listed_shortcuts_of(GVariant* results) {
    GVariantPtr shortcuts(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    return listed_shortcuts(shortcuts.get());
}

// The parts of a trigger, lower case, with the names desktops give the
// modifiers made one: "Ctrl+Alt+R", "CTRL+ALT+R" and "<Control><Alt>r" are
// the same keys.
std::set<std::string> trigger_parts(std::string_view trigger) {
    std::set<std::string> parts;
    std::string part;
    const auto finish = [&] {
        if (part == "control" || part == "primary") part = "ctrl";
        if (part == "mod1") part = "alt";
        if (part == "meta" || part == "super" || part == "mod4") part = "logo";
        if (!part.empty()) parts.insert(part);
        part.clear();
    };
    for (const char c : trigger) {
        if (c == '+' || c == '<' || c == '>' || c == ' ') {
            finish();
        } else {
            part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    finish();
    return parts;
}

// Builds an a{sv} from key and value pairs. Floating values are taken over by the builder, and the
// result is floating too, so the g_variant_new or builder call it is passed to owns it and nobody
// unrefs it by hand.
GVariant* vardict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
    return g_variant_builder_end(&builder);
}

}  // namespace

struct PortalGlobalShortcuts::Entry {
    PortalShortcut shortcut;
    bool bound = false;
    std::optional<std::string> trigger;  // as the desktop describes it, where it does
    bool down = false;
    GSource* release_timer = nullptr;
    PortalGlobalShortcuts* owner = nullptr;

    void stop_timer() {
        if (release_timer == nullptr) return;
        // Destroying detaches the source so its callback cannot run any more; the unref then drops
        // the reference held by release_timer. Clearing the pointer makes a second call harmless.
        g_source_destroy(release_timer);
        g_source_unref(release_timer);
        release_timer = nullptr;
    }
};

std::vector<PortalShortcut> reading_portal_shortcuts() {
    return {
        {"read-selection", read_selection_hotkey, "Read the selected text aloud"},
        {"read-screen", read_screen_hotkey, "Read the screen aloud"},
        {"play-pause", play_pause_hotkey, "Pause or resume reading"},
    };
}

std::string preferred_trigger(const Hotkey& hotkey) {
    std::string trigger;
    if (hotkey.modifiers & modifier_control) trigger += "CTRL+";
    if (hotkey.modifiers & modifier_alt) trigger += "ALT+";
    if (hotkey.modifiers & modifier_shift) trigger += "SHIFT+";
    if (hotkey.modifiers & modifier_super) trigger += "LOGO+";
    // toupper is undefined for negative values, hence the cast through unsigned char.
    trigger += static_cast<char>(std::toupper(static_cast<unsigned char>(hotkey.key)));
    return trigger;
}

PortalGlobalShortcuts::PortalGlobalShortcuts(std::shared_ptr<DesktopPortal> portal,
                                             std::vector<PortalShortcut> shortcuts, Delivery deliver,
                                             std::chrono::milliseconds release_bound)
    : portal_(std::move(portal)),
      deliver_(std::move(deliver)),
      release_bound_(release_bound),
      context_(g_main_context_ref_thread_default()) {
    // Only the entries are made here; the portal is not asked anything until the first
    // registration.
    for (auto& shortcut : shortcuts) {
        auto entry = std::make_unique<Entry>();
        entry->shortcut = std::move(shortcut);
        entry->owner = this;
        entries_.push_back(std::move(entry));
    }
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
    // Timers are destroyed while the context they are attached to is still referenced.
    release();
    g_main_context_unref(context_);
}

Outcome PortalGlobalShortcuts::register_hotkey(const Hotkey& hotkey) {
    if (released_) return fail("global shortcuts: the service has been released");
    Entry* entry = nullptr;
    for (const auto& candidate : entries_)
        if (candidate->shortcut.hotkey == hotkey) entry = candidate.get();
    if (entry == nullptr) return fail("global shortcuts: no portal shortcut for this combination");
    if (!set_up_) {
        set_up_ = set_up(false);
        watch_portal();
    }
    if (entry->bound) return {};
    if (!*set_up_) return std::unexpected(set_up_->error());
    if (bind_error_) return fail(bind_error_->message + " (" + entry->shortcut.id + ")");
    return fail("global shortcuts: waiting for the desktop to bind " + entry->shortcut.id);
}

// The shortcuts as the portal takes them (a(sa{sv})): all of them, or only
// those not bound yet.
GVariant* PortalGlobalShortcuts::wanted_shortcuts(bool unbound_only) const {
    GVariantBuilder wanted;
    g_variant_builder_init(&wanted, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& entry : entries_) {
        if (unbound_only && entry->bound) continue;
        const std::string trigger = preferred_trigger(entry->shortcut.hotkey);
        g_variant_builder_add(
            &wanted, "(s@a{sv})", entry->shortcut.id.c_str(),
            vardict({{"description", g_variant_new_string(entry->shortcut.description.c_str())},
                     {"preferred_trigger", g_variant_new_string(trigger.c_str())}}));
    }
    return g_variant_builder_end(&wanted);
}

Outcome PortalGlobalShortcuts::set_up(bool again) {
    if (auto version = portal_->interface_version(shortcuts_interface); !version)
        return std::unexpected(version.error());

    // A restarted portal is given a token of its own: the session handle
    // made from the fixed one is still taken where the portal's back-end
    // outlived it, and the session would never be answered.
    const std::string session_token = again ? fresh_portal_token() : shortcuts_session_token;
    // KDE Plasma 5.27's portal takes the shortcuts here, and only here; a
    // portal that binds through BindShortcuts leaves the option alone.
    auto session = portal_->request(
        shortcuts_interface, "CreateSession",
        g_variant_new("(@a{sv})", vardict({{"session_handle_token", g_variant_new_string(session_token.c_str())},
                                           {"shortcuts", wanted_shortcuts(false)}})),
        DesktopPortal::quick_timeout);
    if (!session) return std::unexpected(session.error());
    // Typed "o" by the documentation, "s" by some portals.
    GVariantPtr handle(g_variant_lookup_value(session->get(), "session_handle", nullptr));
    if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
                     g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING)))
        return fail("global shortcuts: the portal made a session without a handle");
    session_handle_ = g_variant_get_string(handle.get(), nullptr);
    if (!g_variant_is_object_path(session_handle_.c_str()))
        return fail("global shortcuts: the portal's session handle is not an object path");
    // Before anything is bound, so no press goes unheard.
    subscribe();

    auto listed = portal_->request(shortcuts_interface, "ListShortcuts",
                                   g_variant_new("(o@a{sv})", session_handle_.c_str(), vardict({})),
                                   DesktopPortal::quick_timeout);
    if (!listed) return std::unexpected(listed.error());
    // Where the portal bound them with the session (Plasma 5.27) it says
    // so in either answer; BindShortcuts is then left out: there it binds
    // nothing and opens the desktop's shortcut settings instead.
    auto bound_before = listed_shortcuts_of(listed->get());
    bound_before.merge(listed_shortcuts_of(session->get()));

    bool any_wanted = false;
    for (const auto& entry : entries_) {
        const auto found = bound_before.find(entry->shortcut.id);
        entry->bound = found != bound_before.end();
        if (entry->bound) {
            entry->trigger = found->second;
            continue;
        }
        any_wanted = true;
    }
    if (!any_wanted) return {};
    // The desktop may ask the user: the loop goes on meanwhile (a window
    // that stops answering gets flagged as hung), and the shortcuts act
    // from the moment the answer comes.
    auto bind = portal_->start_request(
        shortcuts_interface, "BindShortcuts",
        g_variant_new("(o@a(sa{sv})s@a{sv})", session_handle_.c_str(), wanted_shortcuts(true), "", vardict({})),
        bind_timeout, [this](std::expected<GVariantPtr, Error> bound) {
            if (!bound) {
                bind_error_ = bound.error();
                return;
            }
            const auto bound_now = listed_shortcuts_of(bound->get());
            for (const auto& entry : entries_) {
                const auto found = bound_now.find(entry->shortcut.id);
                if (found == bound_now.end()) continue;
                entry->bound = true;
                entry->trigger = found->second;
            }
            bind_error_ = Error{"global shortcuts: the desktop left it unbound"};
            triggers_changed();
        });
    if (!bind) return std::unexpected(bind.error());
    pending_bind_ = *std::move(bind);
    return {};
}

void PortalGlobalShortcuts::subscribe() {
    // No arg0 match: the bus and GDBus match it on strings only, and the
    // session comes as an object path. on_signal checks it.
    subscription_ = g_dbus_connection_signal_subscribe(
        portal_->connection(), DesktopPortal::bus_name, shortcuts_interface, nullptr, DesktopPortal::object_path,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PortalGlobalShortcuts::on_signal, this, nullptr);
}

void PortalGlobalShortcuts::watch_portal() {
    owner_watch_ = g_dbus_connection_signal_subscribe(
        portal_->connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", DesktopPortal::bus_name, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer self) {
            const gchar* new_owner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
            // A restart shows up as a change to an empty owner and then to a new one. The first is
            // ignored, as there is nobody to ask; the second starts the session again.
            if (new_owner != nullptr && *new_owner != '\0') static_cast<PortalGlobalShortcuts*>(self)->start_again();
        },
        this, nullptr);
}

void PortalGlobalShortcuts::start_again() {
    if (released_) return;
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(portal_->connection(), subscription_);
    subscription_ = 0;
    for (const auto& entry : entries_) {
        // A press the old portal never finished does not act.
        entry->stop_timer();
        entry->down = false;
        entry->bound = false;
    }
    session_handle_.clear();
    pending_bind_.reset();
    bind_error_.reset();
    set_up_ = set_up(true);
    triggers_changed();
}

void PortalGlobalShortcuts::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                      GVariant* parameters, gpointer self) {
    auto& shortcuts = *static_cast<PortalGlobalShortcuts*>(self);
    if (g_strcmp0(signal, "ShortcutsChanged") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) {
        const gchar* session = nullptr;
        GVariant* listed = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &listed);
        GVariantPtr owned(listed);
        if (shortcuts.session_handle_ == session) shortcuts.on_shortcuts_changed(listed_shortcuts(listed));
        return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    auto& service = *static_cast<PortalGlobalShortcuts*>(self);
    if (service.session_handle_ == session) service.on_signal(signal, id);
}

// The user changed the keys in the desktop's settings: what is listed is
// bound, with the keys it names now.
void PortalGlobalShortcuts::on_shortcuts_changed(const Listed& listed) {
    for (const auto& entry : entries_) {
        const auto found = listed.find(entry->shortcut.id);
        entry->bound = found != listed.end();
        entry->trigger = entry->bound ? found->second : std::nullopt;
    }
    triggers_changed();
}

std::optional<std::string> PortalGlobalShortcuts::trigger_label(const Hotkey& hotkey) const {
    for (const auto& entry : entries_) {
        if (!(entry->shortcut.hotkey == hotkey)) continue;
        if (!entry->bound) return std::nullopt;
        // A desktop that does not say is taken to have bound what was asked.
        if (!entry->trigger || trigger_parts(*entry->trigger) == trigger_parts(preferred_trigger(hotkey)))
            return hotkey_label(hotkey);
        if (entry->trigger->empty()) return std::nullopt;  // bound, but to no key
        return entry->trigger;
    }
    return std::nullopt;
}

void PortalGlobalShortcuts::on_triggers_changed(std::function<void()> changed) {
    triggers_changed_ = std::move(changed);
}

void PortalGlobalShortcuts::triggers_changed() const {
    if (triggers_changed_) triggers_changed_();
}

// Pairs each press with at most one release. With a bound of 1000 ms, Deactivated at 300 ms stops
// the timer and delivers the release then. Without it the timer delivers at about 1000 ms, and a
// Deactivated at 1200 ms finds down false and is ignored.
void PortalGlobalShortcuts::on_signal(const char* signal, const char* id) {
    Entry* entry = nullptr;
    for (const auto& candidate : entries_)
        if (candidate->shortcut.id == id) entry = candidate.get();
    if (entry == nullptr) return;
    const Hotkey hotkey = entry->shortcut.hotkey;

    if (g_strcmp0(signal, "Activated") == 0) {
        // A held chord may repeat; it is still one press.
        if (entry->down) return;
        // The state and timer are in place before the delivery below, so code run by the delivery
        // finds the press already recorded.
        entry->down = true;
        entry->release_timer = g_timeout_source_new(static_cast<guint>(milliseconds(release_bound_)));
        g_source_set_callback(
            entry->release_timer,
            [](gpointer data) {
                auto& timed_out = *static_cast<Entry*>(data);
                // Drops the reference kept in release_timer; the context's own goes when the
                // callback returns G_SOURCE_REMOVE. Both fields are reset before delivering, so
                // the entry is ready for the next press.
                g_source_unref(timed_out.release_timer);
                timed_out.release_timer = nullptr;
                timed_out.down = false;
                timed_out.owner->deliver_(timed_out.shortcut.hotkey, HotkeyState::released);
                return G_SOURCE_REMOVE;
            },
            entry, nullptr);
        // Attached to the context of the constructing thread, so timed releases are delivered
        // there.
        g_source_attach(entry->release_timer, context_);
        deliver_(hotkey, HotkeyState::pressed);
    } else if (g_strcmp0(signal, "Deactivated") == 0) {
        // Late, after the bound already let the press act: nothing more.
        if (!entry->down) return;
        entry->down = false;
        entry->stop_timer();
        deliver_(hotkey, HotkeyState::released);
    }
}

void PortalGlobalShortcuts::release() {
    if (released_) return;
    // Set first, so a second call, such as the destructor's after an explicit release, returns at
    // once.
    released_ = true;
    pending_bind_.reset();
    if (owner_watch_ != 0) g_dbus_connection_signal_unsubscribe(portal_->connection(), owner_watch_);
    owner_watch_ = 0;
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(portal_->connection(), subscription_);
    subscription_ = 0;
    // A press still held gets no released delivery after this.
    for (const auto& entry : entries_) entry->stop_timer();
    // Without a session there is nothing to close. Otherwise the Close call waits at most two
    // seconds and its result is ignored, since the service is finished either way.
    if (session_handle_.empty()) return;
    // The desktop drops the bindings' session, not the bindings.
    GVariantPtr closed(g_dbus_connection_call_sync(portal_->connection(), DesktopPortal::bus_name,
                                                   session_handle_.c_str(), "org.freedesktop.portal.Session", "Close",
                                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
}

}  // namespace quorvel::gtk
