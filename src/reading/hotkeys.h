#pragma once

#include "app/application.h"
#include "reading/hotkey.h"

namespace quorvel {

// Registers Ctrl+Alt+R, Ctrl+Alt+S and Ctrl+Alt+P with the hotkey service.
// A combination another program holds is skipped silently.
void register_reading_hotkeys(const AppHandle& app);

// The one hotkey handler: acts on release.
void on_hotkey(const AppHandle& app, const Hotkey& hotkey, HotkeyState state);

}  // namespace quorvel
