#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "platform/linux/gtk/gobject_ptr.h"
#include "tray/tray_facility.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace quorvel::gtk {

struct StatusNotifierMenuEntry {
    enum class Kind { item, check, separator };
    Kind kind = Kind::item;
    std::string id;
    std::string label;
    bool checked = false;
};

// A tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem) on the
// session bus, written on GIO's D-Bus API, with its menu served by
// libdbusmenu-glib (com.canonical.dbusmenu). It registers with the
// StatusNotifierWatcher whenever one is on the bus, again each time one
// comes back, and says whether a watcher has it, so the caller can show
// another icon where none does.
//
// Main thread only, after GTK is initialised; events arrive there. The
// icon leaves the bus when this object goes.
class StatusNotifierItem {
public:
    struct Options {
        std::string id;       // the item's Id: names the program to the host
        std::string title;
        std::string tooltip;
        std::vector<GObjectPtr<GdkPixbuf>> icon_sizes;
        std::vector<StatusNotifierMenuEntry> menu;
        TrayMenuHandler on_menu_event;
        TrayIconHandler on_icon_event;
        // A host without a menu of its own asks the program to show one.
        std::function<void()> on_context_menu;
        // The token a host gave for the Activate that follows (KDE's
        // ProvideXdgActivationToken), before that click is reported; empty
        // once it has been.
        std::function<void(const std::string&)> on_activation_token;
        // The host is about to show the item's menu.
        std::function<void()> on_menu_opening;
        // True once a watcher took the item, false while there is none.
        std::function<void(bool)> on_watched;
    };

    // Fails when there is no session bus.
    static std::expected<std::unique_ptr<StatusNotifierItem>, Error> start(Options options);

    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Sets the check mark of the menu's check entry `id`.
    Outcome set_checked(std::string_view id, bool checked);
    // Shows `label` on the menu's entry `id`; hosts are told of the change.
    Outcome set_label(std::string_view id, std::string_view label);

    struct State;

private:
    explicit StatusNotifierItem(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::gtk
