#pragma once

#include <string_view>

#include "app/application.h"
#include "app/error.h"
#include "tray/tray_facility.h"

namespace quorvel {

// Builds the tray menu and the notification-area icon, once, on the main
// thread. Any failure stops start-up; without an application icon the
// error is "app icon".
Outcome build_tray(const AppHandle& app);

// A left-button release shows the Reader window; every other event is left
// to the platform (a right click opens the menu by itself).
void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// Runs the chosen entry. `start_at_login_item` is the menu's check entry,
// whose mark is set to the state read back after a toggle. Unknown ids do
// nothing.
void on_tray_menu_event(const AppHandle& app, std::string_view entry_id, TrayCheckItem& start_at_login_item);

}  // namespace quorvel
