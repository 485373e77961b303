#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app/error.h"
#include "tray/tray_facility.h"

namespace quorvel::win {

// The tray on Windows: Shell_NotifyIconW icons (NOTIFYICON_VERSION_4) with
// popup menus, served by a hidden top-level window of their own.
//
// The window is a real top-level window, not a message-only one, because
// only top-level windows hear the "TaskbarCreated" broadcast after which the
// icons are added again (Explorer restarted, or started after the program).
// It is never shown and has no taskbar button. Its class is
// `tray_window_class` and its title `tray_window_title`; the shell sends it
// `tray_callback_message` with the mouse message in the low word of lParam,
// the icon's number in the high word and the pointer's screen position in
// wParam.
//
// Mouse messages become icon events: button down and up are clicks,
// double clicks are double clicks, WM_MOUSEMOVE is a pointer move, the
// shell's popup open and close are pointer enter and leave, and a selection
// with the keyboard (NIN_KEYSELECT) is a left-button release. The menu
// opens on WM_CONTEXTMENU only, which the shell sends after the right
// button's release and also for the keyboard's menu key; WM_RBUTTONUP is
// just reported, so one right click never opens the menu twice.
// Choices arrive as WM_COMMAND and reach the icon's menu handler.
//
// Everything happens on the thread that called create(), which must run a
// GetMessage/DispatchMessage loop for the icons to answer. Icons are removed
// when the tray goes.
class NotifyIconTray final : public TrayFacility {
public:
    static constexpr wchar_t tray_window_class[] = L"QuorvelReadTrayWindow";
    static constexpr wchar_t tray_window_title[] = L"Quorvel Read tray";
    static constexpr UINT tray_callback_message = WM_APP + 1;

    static std::expected<std::unique_ptr<NotifyIconTray>, Error> create();
    ~NotifyIconTray() override;
    NotifyIconTray(const NotifyIconTray&) = delete;
    NotifyIconTray& operator=(const NotifyIconTray&) = delete;

    std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_item(std::string_view id,
                                                                     std::string_view label) override;
    std::expected<std::shared_ptr<TrayCheckItem>, Error> create_check_item(std::string_view id,
                                                                           std::string_view label,
                                                                           bool checked) override;
    std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_separator() override;
    std::expected<std::shared_ptr<TrayMenu>, Error> create_menu(
        std::vector<std::shared_ptr<TrayMenuEntry>> entries) override;
    // A new copy of the program's icon at the small-icon size each time.
    std::shared_ptr<const TrayImage> default_window_icon() override;
    // Fails when the shell refuses the icon. When there is no taskbar yet
    // (at sign-in the program may start before Explorer), the icon waits for
    // "TaskbarCreated" instead.
    Outcome create_tray_icon(TrayIconOptions options) override;
    std::string start_at_login_label() const override { return "Start with Windows"; }

    HWND window() const { return window_.get(); }

private:
    struct ShownIcon;
    struct WindowDestroy {
        void operator()(HWND window) const;
    };

    NotifyIconTray() = default;
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void on_icon_message(WPARAM wparam, LPARAM lparam);
    void on_command(UINT command);
    void on_taskbar_created();
    void open_menu(const ShownIcon& icon, POINT at);
    std::expected<UINT, Error> next_command();

    UINT taskbar_created_ = 0;
    UINT last_command_ = 0;
    UINT last_icon_number_ = 0;
    std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroy> window_;
    // Declared after window_: icons are removed before the window goes.
    std::vector<std::unique_ptr<ShownIcon>> icons_;
};

}  // namespace quorvel::win
