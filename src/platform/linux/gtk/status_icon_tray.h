#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray/tray_facility.h"

namespace quorvel::gtk {

// The tray on X11: a GtkStatusIcon in the XEmbed notification area with a
// GtkMenu. A left-button release is reported as a click; a right click
// opens the menu at the pointer when the button is released. Pointer enter,
// move and leave are not reported: GtkStatusIcon has no such signals.
//
// Main thread only, after GTK is initialised. An icon waits for a tray host
// when none runs yet (a desktop panel may start after the program at login)
// and is removed when this object goes.
class StatusIconTray final : public TrayFacility {
public:
    StatusIconTray();
    ~StatusIconTray() override;
    StatusIconTray(const StatusIconTray&) = delete;
    StatusIconTray& operator=(const StatusIconTray&) = delete;

    std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_item(std::string_view id,
                                                                     std::string_view label) override;
    std::expected<std::shared_ptr<TrayCheckItem>, Error> create_check_item(std::string_view id,
                                                                           std::string_view label,
                                                                           bool checked) override;
    std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_separator() override;
    std::expected<std::shared_ptr<TrayMenu>, Error> create_menu(
        std::vector<std::shared_ptr<TrayMenuEntry>> entries) override;
    // GTK's default window icon list (see install_default_window_icon).
    std::shared_ptr<const TrayImage> default_window_icon() override;
    Outcome create_tray_icon(TrayIconOptions options) override;
    // The same, but the icon stays out of the notification area until
    // set_visible(true), for a caller that does not know yet whether it is
    // wanted.
    Outcome create_hidden_tray_icon(TrayIconOptions options);
    std::string start_at_login_label() const override { return "Start at login"; }

    // Takes the icons out of the notification area, or puts them back.
    void set_visible(bool visible);
    // Opens the first icon's menu at the pointer, as a right click does.
    void popup_menu();
    // Runs just before any icon's menu opens.
    void on_menu_opening(std::function<void()> opening);

private:
    struct ShownIcon;
    Outcome create_icon(TrayIconOptions options, bool visible);
    std::vector<std::unique_ptr<ShownIcon>> icons_;
    std::shared_ptr<std::function<void()>> menu_opening_ = std::make_shared<std::function<void()>>();
};

}  // namespace quorvel::gtk
