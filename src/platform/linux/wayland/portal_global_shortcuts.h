#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/dbus/portal_request.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

// A hotkey as the program offers it to the GlobalShortcuts portal.
struct PortalShortcut {
    std::string id;
    Hotkey hotkey;
    std::string description;
};

// Ctrl+Alt+R, Ctrl+Alt+S and Ctrl+Alt+P under the ids the desktop keeps
// them by: read-selection, read-screen, play-pause.
std::vector<PortalShortcut> reading_portal_shortcuts();

// The hotkey as the freedesktop shortcut trigger format writes it
// ("CTRL+ALT+R").
std::string preferred_trigger(const Hotkey& hotkey);

// System-wide hotkeys in a Wayland session, through
// org.freedesktop.portal.GlobalShortcuts: one session for all the program's
// shortcuts, under the same token at every start ("quorvelread": KDE names
// the shortcuts' component after it). The first registration makes the
// session, offering the shortcuts with it (where KDE Plasma 5.27 binds them),
// and asks which shortcuts are bound (the session's answer and
// ListShortcuts), waiting for both (the desktop asks nobody for them). Only
// the others are bound in one BindShortcuts (where Plasma 5.27 binds nothing
// and opens its shortcut settings instead), which may show the user a
// dialog: that answer is not waited for, and the shortcuts act from the
// moment it binds them. A registration answers from what is known when it
// is made.
//
// The portal reports a press (Activated) and, where the desktop can tell,
// its release (Deactivated). Each press is delivered pressed once and
// released once: on Deactivated, or after `release_bound` when none comes.
//
// A portal that restarts has forgotten the session: it is made again, and
// asks again only for shortcuts the desktop does not list as bound.
//
// Main thread only (the thread that makes it); deliveries come there.
class PortalGlobalShortcuts final : public HotkeyService {
public:
    using Delivery = std::function<void(const Hotkey&, HotkeyState)>;

    // A chord is let go well within this; where the desktop sends no
    // Deactivated, the action still runs, this much later.
    static constexpr std::chrono::milliseconds default_release_bound{1000};
    // The desktop may ask the user to confirm or choose the keys; nothing
    // waits meanwhile, so the user may take their time. A dialog left open
    // longer is closed and its shortcuts stay unbound until the next start.
    static constexpr std::chrono::milliseconds bind_timeout{300'000};

    PortalGlobalShortcuts(std::shared_ptr<DesktopPortal> portal, std::vector<PortalShortcut> shortcuts,
                          Delivery deliver, std::chrono::milliseconds release_bound = default_release_bound);
    PortalGlobalShortcuts(const PortalGlobalShortcuts&) = delete;
    PortalGlobalShortcuts& operator=(const PortalGlobalShortcuts&) = delete;
    ~PortalGlobalShortcuts() override;

    // Succeeds for a bound shortcut. Fails when no portal offers
    // GlobalShortcuts, the hotkey is not one of the shortcuts, the desktop
    // did not bind it (the user refused), or it is still waiting for the
    // desktop's answer.
    Outcome register_hotkey(const Hotkey& hotkey) override;

    // Nothing for a shortcut the desktop has not bound (or bound to no key);
    // "Ctrl+Alt+R" where it bound the keys asked for, or does not say which;
    // else the keys as the desktop describes them.
    std::optional<std::string> trigger_label(const Hotkey& hotkey) const override;
    // After the desktop's answer to the binding, a change of keys in its
    // settings, and a restarted portal's new session.
    void on_triggers_changed(std::function<void()> changed) override;

    // Closes the session and stops listening; later registrations fail. The
    // destructor does the same.
    void release();

    struct Entry;

private:
    // `again`: for a portal that restarted.
    Outcome set_up(bool again);
    GVariant* wanted_shortcuts(bool unbound_only) const;
    void subscribe();
    void watch_portal();
    void start_again();
    void on_shortcuts_changed(const std::map<std::string, std::optional<std::string>, std::less<>>& listed);
    void triggers_changed() const;
    void on_signal(const char* signal, const char* id);
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer self);

    std::shared_ptr<DesktopPortal> portal_;
    Delivery deliver_;
    const std::chrono::milliseconds release_bound_;
    GMainContext* context_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::optional<Outcome> set_up_;  // after the first registration
    std::unique_ptr<PortalRequest> pending_bind_;
    std::optional<Error> bind_error_;  // once BindShortcuts has answered
    std::string session_handle_;
    guint subscription_ = 0;
    guint owner_watch_ = 0;
    bool released_ = false;
    std::function<void()> triggers_changed_;
};

}  // namespace quorvel::gtk
