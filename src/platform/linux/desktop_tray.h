#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gtk/status_icon_tray.h"
#include "tray/tray_facility.h"

namespace quorvel::gtk {

// The tray on a Linux desktop: a StatusNotifierItem on the session bus
// (KDE Plasma, GNOME with its AppIndicator extension, most panels), and the
// XEmbed icon of StatusIconTray shown instead whenever no
// StatusNotifierWatcher has the item, including when there is no session
// bus at all. Both carry the same menu; a check mark set through the entry
// shows in both.
//
// In a Wayland session there is no XEmbed (it embeds X windows in an X
// panel): only the StatusNotifierItem is offered, and without a session
// bus there is no icon at all, which one line on stderr says.
//
// Main thread only, after GTK is initialised.
class DesktopTray final : public TrayFacility {
public:
    enum class Hosts { status_notifier_or_xembed, status_notifier_only };

    explicit DesktopTray(Hosts hosts = Hosts::status_notifier_or_xembed);
    ~DesktopTray() override;
    DesktopTray(const DesktopTray&) = delete;
    DesktopTray& operator=(const DesktopTray&) = delete;

    std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_item(std::string_view id,
                                                                     std::string_view label) override;
    std::expected<std::shared_ptr<TrayCheckItem>, Error> create_check_item(std::string_view id,
                                                                           std::string_view label,
                                                                           bool checked) override;
    std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_separator() override;
    std::expected<std::shared_ptr<TrayMenu>, Error> create_menu(
        std::vector<std::shared_ptr<TrayMenuEntry>> entries) override;
    std::shared_ptr<const TrayImage> default_window_icon() override;
    Outcome create_tray_icon(TrayIconOptions options) override;
    std::string start_at_login_label() const override { return xembed_.start_at_login_label(); }

    // Runs just before either menu opens: ours, or the one a host shows.
    void on_menu_opening(std::function<void()> opening);
    // Gets the activation token a host gives for a click, before the click
    // is reported, and an empty one after it.
    void on_activation_token(std::function<void(const std::string&)> offered) {
        activation_token_ = std::move(offered);
    }

    struct Items;

private:
    const Hosts hosts_;
    StatusIconTray xembed_;
    std::shared_ptr<Items> items_;
    std::function<void()> menu_opening_;
    std::function<void(const std::string&)> activation_token_;
};

}  // namespace quorvel::gtk
