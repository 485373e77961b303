#pragma once

#include <windows.h>

#include <expected>
#include <memory>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::win {

// One key as SendInput gets it: the virtual key, the layout's scan code for
// it (some programs read only that) and whether it is an extended key.
struct KeyStroke {
    WORD virtual_key = 0;
    WORD scan_code = 0;
    bool extended = false;

    friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// The keyboard layout's answer SendInput needs: the scan code of a virtual
// key in `layout` (MapVirtualKeyExW with MAPVK_VK_TO_VSC); 0 when the
// layout has none.
using ScanCodeOf = UINT (*)(UINT virtual_key, HKL layout);
UINT layout_scan_code(UINT virtual_key, HKL layout);

// The stroke for `key` in `layout`. Programs take Ctrl+C by its virtual key
// C (or by WM_CHAR 0x03, which TranslateMessage makes from it), and letter
// keys keep their virtual-key codes on every layout, Latin or not (Russian,
// Greek, Hebrew, Arabic, Thai...): so the letter is always virtual key C
// with the scan code the layout gives that key, never a character typed as
// text. Insert is the editing block's, an extended key: without the flag,
// NumLock would make it the keypad's 0.
KeyStroke key_stroke(Key key, HKL layout, ScanCodeOf scan_code_of = layout_scan_code);

// Simulated keys through SendInput; they go to whichever window has the
// keyboard focus. Scan codes come from the keyboard layout of the
// foreground window's thread, since that program reads the shortcut.
// A batch of keys is one SendInput call. The modifiers held are the
// asynchronous key state, SendInput's own presses included. Sessions hold no
// handle and may be used on any one thread.
class SendInputSimulator final : public InputSimulator {
public:
    std::expected<std::unique_ptr<InputSession>, Error> open() override;
};

}  // namespace quorvel::win
