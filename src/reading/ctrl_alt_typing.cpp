#include "reading/ctrl_alt_typing.h"

#include <algorithm>
#include <cstddef>

namespace quorvel {
namespace {

bool is_control_character(char16_t unit) { return unit < 0x20 || unit == 0x7F; }

unsigned chord_modifiers(const KeyChord& chord) {
    unsigned modifiers = 0;
    if (chord.control != ControlDown::none) modifiers |= modifier_control;
    if (chord.alt != AltDown::none) modifiers |= modifier_alt;
    if (chord.shift) modifiers |= modifier_shift;
    if (chord.windows) modifiers |= modifier_super;
    return modifiers;
}

}  // namespace

TypedLevel typed_level_from(int result, std::u16string_view written) {
    if (result == 0) return {};
    const std::size_t count = std::min<std::size_t>(written.size(), result < 0 ? 1 : static_cast<std::size_t>(result));
    std::u16string text(written.substr(0, count));
    if (result < 0) return {TypedLevel::Kind::dead_key, std::move(text)};
    if (text.empty() || std::ranges::all_of(text, is_control_character)) return {};
    return {TypedLevel::Kind::characters, std::move(text)};
}

bool modifiers_reach_typing_level(unsigned modifiers) {
    return (modifiers & modifier_control) != 0 && (modifiers & modifier_alt) != 0;
}

bool may_hold_hotkey(const Hotkey& hotkey, const TypedLevel& level) {
    if (!modifiers_reach_typing_level(hotkey.modifiers)) return true;
    return level.kind == TypedLevel::Kind::nothing;
}

ChordOutcome chord_outcome(const Hotkey& hotkey, const KeyChord& chord, const TypedLevel& level) {
    if (chord.letter != hotkey.key || chord_modifiers(chord) != hotkey.modifiers) return ChordOutcome::goes_through;
    return may_hold_hotkey(hotkey, level) ? ChordOutcome::acts : ChordOutcome::goes_through;
}

}  // namespace quorvel
