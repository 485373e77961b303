#pragma once

#include <windows.h>

#include "reading/ctrl_alt_typing.h"

namespace quorvel::win {

// The keyboard layout the user's keys are translated with: that of the
// thread owning the foreground window (keyboard layouts are per thread).
// Nothing while no window is in front (the secure desktop, a moment
// between two windows).
HKL foreground_keyboard_layout();

// What `layout` types for `virtual_key` with the Ctrl, Alt and Shift of
// `modifiers` held, asked of the layout itself (ToUnicodeEx with bit 2 of
// its flags, so that no thread's keyboard state, a pending dead key
// included, is changed; Windows 10 1607 and later).
TypedLevel layout_typed_level(HKL layout, UINT virtual_key, unsigned modifiers);

// Types into the foreground program what a key typed at `level`, after a
// hotkey took it: characters as themselves (KEYEVENTF_UNICODE, whichever
// modifiers are still down), a dead key as its key, with the scan code
// `layout` gives it.
void retype_level(HKL layout, UINT virtual_key, const TypedLevel& level);

}  // namespace quorvel::win
