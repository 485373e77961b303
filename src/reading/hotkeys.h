#pragma once

#include <span>

#include "app/application.h"
#include "reading/hotkey.h"

namespace quorvel {

inline constexpr Hotkey read_selection_hotkey{modifier_control | modifier_alt, 'r'};
inline constexpr Hotkey read_screen_hotkey{modifier_control | modifier_alt, 's'};
inline constexpr Hotkey play_pause_hotkey{modifier_control | modifier_alt, 'p'};

// The fixed hotkeys in the order they are registered.
std::span<const Hotkey, 3> reading_hotkeys();

// Registers Ctrl+Alt+R, Ctrl+Alt+S and Ctrl+Alt+P with the hotkey service.
// A combination another program holds is skipped silently.
void register_reading_hotkeys(const AppHandle& app);

// The one hotkey handler: acts on release. Any thread; returns at once.
void on_hotkey(const AppHandle& app, const Hotkey& hotkey, HotkeyState state);

}  // namespace quorvel
