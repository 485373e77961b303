#include "reading/hotkeys.h"

namespace quorvel {

// The hotkey service and the reading actions are not wired in yet: nothing
// is registered and no hotkey reaches this handler.
void register_reading_hotkeys(const AppHandle& /*app*/) {}

void on_hotkey(const AppHandle& /*app*/, const Hotkey& /*hotkey*/, HotkeyState /*state*/) {}

}  // namespace quorvel
