#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace quorvel {

// One entry of a tray menu, as the platform made it. Opaque to the core: it
// is only handed back to the platform that created it.
class TrayMenuEntry {
public:
    virtual ~TrayMenuEntry() = default;
    // Shows `label` instead. Where a platform's labels never need to change
    // (its hotkeys are what was asked for), it refuses.
    virtual Outcome set_label(std::string_view label) {
        (void)label;
        return fail("tray: this menu's labels are fixed");
    }
};

// An entry with a check mark. The mark changes only through set_checked:
// choosing the entry does not flip it by itself.
class TrayCheckItem : public TrayMenuEntry {
public:
    virtual Outcome set_checked(bool checked) = 0;
};

class TrayMenu {
public:
    virtual ~TrayMenu() = default;
};

// A picture for a tray icon, in whatever sizes the platform has.
class TrayImage {
public:
    virtual ~TrayImage() = default;
};

enum class TrayMouseButton { left, right, middle };
enum class TrayButtonState { down, up };

struct TrayIconEvent {
    enum class Kind { click, double_click, pointer_enter, pointer_move, pointer_leave };
    Kind kind = Kind::click;
    TrayMouseButton button = TrayMouseButton::left;  // clicks and double clicks
    TrayButtonState state = TrayButtonState::up;     // clicks
};

// Both run on the main thread.
using TrayMenuHandler = std::function<void(std::string_view entry_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;

struct TrayIconOptions {
    std::string id;
    std::shared_ptr<const TrayImage> image;
    std::string tooltip;
    std::shared_ptr<TrayMenu> menu;
    // Off: only a right click opens the menu (on release, at the pointer).
    bool menu_on_left_click = false;
    TrayMenuHandler on_menu_event;
    TrayIconHandler on_icon_event;
};

// What the tray needs of the platform: menus and a notification-area icon.
// Main thread only; menu and icon events are delivered there too.
class TrayFacility {
public:
    virtual ~TrayFacility() = default;

    // Enabled, with no accelerator; the label is shown as it is.
    virtual std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_item(std::string_view id,
                                                                             std::string_view label) = 0;
    virtual std::expected<std::shared_ptr<TrayCheckItem>, Error> create_check_item(std::string_view id,
                                                                                   std::string_view label,
                                                                                   bool checked) = 0;
    virtual std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_separator() = 0;
    // The entries in display order; each may belong to one menu only.
    virtual std::expected<std::shared_ptr<TrayMenu>, Error> create_menu(
        std::vector<std::shared_ptr<TrayMenuEntry>> entries) = 0;
    // A copy of the icon every window gets; null when none was loaded.
    virtual std::shared_ptr<const TrayImage> default_window_icon() = 0;
    // Shows the icon in the notification area. The facility keeps the icon,
    // its menu and both handlers until the program ends.
    virtual Outcome create_tray_icon(TrayIconOptions options) = 0;

    // The label of the start-at-login entry in this system's words.
    virtual std::string start_at_login_label() const = 0;
};

}  // namespace quorvel
