#pragma once

#include <string>
#include <string_view>

#include "reading/hotkey.h"

namespace quorvel {

// What a keyboard layout types for one key at the level of a hotkey's
// modifiers. On Windows AltGr is Ctrl+Alt: the layout's Ctrl+Alt level is
// the AltGr level, so a layout that types a character there types it
// whether the user holds AltGr or a real Ctrl with Alt.
struct TypedLevel {
    enum class Kind { nothing, characters, dead_key };
    Kind kind = Kind::nothing;
    std::u16string text;  // UTF-16, as the layout gives it

    friend bool operator==(const TypedLevel&, const TypedLevel&) = default;
};

// Reads a translation's answer in the form ToUnicodeEx gives it: a count of
// UTF-16 units written (negative for a dead key, 0 for none) and the units.
// Control characters (Ctrl+letter's U+0001..U+001F, DEL) are not typing.
TypedLevel typed_level_from(int result, std::u16string_view written);

// Whether `modifiers` reach a typing level of a layout, which is then worth
// asking: Ctrl+Alt (AltGr), with or without Shift. Ctrl alone gives control
// characters and Alt alone menu keys, so hotkeys with those never type.
bool modifiers_reach_typing_level(unsigned modifiers);

// Whether the program may hold `hotkey` while the layout the user types
// with gives `level` for its key at the hotkey's modifiers: never where
// the key types something there, a dead key included.
bool may_hold_hotkey(const Hotkey& hotkey, const TypedLevel& level);

// The keys down as a letter goes down, as Windows reports them. AltGr comes
// as a left Ctrl that Windows makes up, then the right Alt.
enum class ControlDown { none, left, right, altgr_made_up };
enum class AltDown { none, left, right };

struct KeyChord {
    ControlDown control = ControlDown::none;
    AltDown alt = AltDown::none;
    bool shift = false;
    bool windows = false;
    char letter = 0;  // lower case, as in Hotkey
};

enum class ChordOutcome { acts, goes_through };

// Whether the program acts on `chord` or the key goes through to the
// program the user types into, for a hotkey whose key types `level` at its
// modifiers on the layout in use. AltGr and a real Ctrl with Alt come out
// the same: the layout translates both at one level, so where that level
// types a character, both type it.
ChordOutcome chord_outcome(const Hotkey& hotkey, const KeyChord& chord, const TypedLevel& level);

}  // namespace quorvel
