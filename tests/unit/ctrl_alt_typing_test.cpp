#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reading/ctrl_alt_typing.h"
#include "reading/hotkeys.h"

namespace quorvel {
namespace {

using Kind = TypedLevel::Kind;

TypedLevel typed(std::u16string text) {
    return text.empty() ? TypedLevel{} : TypedLevel{Kind::characters, std::move(text)};
}

// What AltGr (= Ctrl+Alt) with R, S and P types on Windows layouts, from
// Microsoft's published layout charts; empty where it types nothing. `acting` is the
// hotkeys' letters that must still act there.
struct LayoutRow {
    const char* name;
    const char* klid;
    std::u16string r, s, p;
    std::string acting;
};

const std::vector<LayoutRow>& layouts() {
    static const std::vector<LayoutRow> rows = {
        {"US", "00000409", u"", u"", u"", "rsp"},
        {"United States-International", "00020409", u"®", u"ß", u"ö", ""},
        {"Polish (Programmers)", "00000415", u"", u"ś", u"", "rp"},
        {"Polish (214)", "00010415", u"", u"đ", u"", "rp"},
        {"German", "00000407", u"", u"", u"", "rsp"},
        {"Czech", "00000405", u"", u"đ", u"", "rp"},
        {"Slovak", "0000041B", u"", u"đ", u"'", "r"},
        {"Hungarian", "0000040E", u"", u"đ", u"", "rp"},
        {"Hungarian 101-key", "0001040E", u"§", u"đ", u"", "p"},
        {"Romanian (Legacy)", "00000418", u"", u"đ", u"", "rp"},
        {"Romanian (Standard)", "00010418", u"", u"ß", u"§", "r"},
        {"Romanian (Programmers)", "00020418", u"", u"ș", u"§", "r"},
        {"Croatian", "0000041A", u"", u"", u"", "rsp"},
        {"Slovenian", "00000424", u"", u"", u"", "rsp"},
        {"Latvian (QWERTY)", "00010426", u"ŗ", u"š", u"", "p"},
        {"Danish", "00000406", u"", u"", u"", "rsp"},
        {"Norwegian", "00000414", u"", u"", u"", "rsp"},
        {"Norwegian with Sami", "0000043B", u"", u"š", u"", "rp"},
        {"Swedish", "0000041D", u"", u"", u"", "rsp"},
        {"Swedish with Sami", "0000083B", u"", u"š", u"", "rp"},
        {"Finnish", "0000040B", u"", u"", u"", "rsp"},
        {"Icelandic", "0000040F", u"", u"", u"", "rsp"},
    };
    return rows;
}

TypedLevel level_on(const LayoutRow& row, char letter) {
    return typed(letter == 'r' ? row.r : letter == 's' ? row.s : row.p);
}

struct ChordRow {
    const char* name;
    ControlDown control;
    AltDown alt;
    bool shift = false;
    bool windows = false;
};

// Every way of holding Ctrl with Alt: AltGr's made-up Ctrl and the real ones.
const ChordRow ctrl_alt_chords[] = {
    {"AltGr", ControlDown::altgr_made_up, AltDown::right},
    {"left Ctrl + left Alt", ControlDown::left, AltDown::left},
    {"right Ctrl + left Alt", ControlDown::right, AltDown::left},
    {"left Ctrl + right Alt", ControlDown::left, AltDown::right},
    {"right Ctrl + right Alt", ControlDown::right, AltDown::right},
};

// Chords that are not the hotkeys at all.
const ChordRow other_chords[] = {
    {"Shift + AltGr", ControlDown::altgr_made_up, AltDown::right, true},
    {"Ctrl + Shift + Alt", ControlDown::left, AltDown::left, true},
    {"Win + Ctrl + Alt", ControlDown::left, AltDown::left, false, true},
    {"Ctrl", ControlDown::left, AltDown::none},
    {"left Alt", ControlDown::none, AltDown::left},
    {"right Alt of a layout without AltGr", ControlDown::none, AltDown::right},
    {"the letter alone", ControlDown::none, AltDown::none},
};

KeyChord chord_of(const ChordRow& row, char letter) { return {row.control, row.alt, row.shift, row.windows, letter}; }

TEST(ChordOutcome, OnEachLayoutTheLettersAltGrTypesGoThroughAndTheOthersAct) {
    for (const LayoutRow& layout : layouts()) {
        for (const ChordRow& chord : ctrl_alt_chords) {
            SCOPED_TRACE(std::string(layout.name) + " " + layout.klid + ", " + chord.name);
            std::string acted;
            for (const Hotkey& hotkey : reading_hotkeys()) {
                const auto outcome = chord_outcome(hotkey, chord_of(chord, hotkey.key), level_on(layout, hotkey.key));
                if (outcome == ChordOutcome::acts) acted += hotkey.key;
            }
            EXPECT_EQ(acted, layout.acting);
        }
    }
}

TEST(ChordOutcome, OtherChordsAndOtherLettersNeverAct) {
    for (const LayoutRow& layout : layouts()) {
        for (const Hotkey& hotkey : reading_hotkeys()) {
            for (const ChordRow& chord : other_chords) {
                SCOPED_TRACE(std::string(layout.name) + ", " + chord.name + "+" + hotkey.key);
                EXPECT_EQ(chord_outcome(hotkey, chord_of(chord, hotkey.key), level_on(layout, hotkey.key)),
                          ChordOutcome::goes_through);
            }
            // Ctrl+Alt with another letter: R's hotkey does not take Q.
            EXPECT_EQ(chord_outcome(hotkey, chord_of(ctrl_alt_chords[1], 'q'), TypedLevel{}), ChordOutcome::goes_through);
        }
    }
}

TEST(ChordOutcome, ADeadKeyAtCtrlAltGoesThroughAsACharacterDoes) {
    const TypedLevel dead{Kind::dead_key, u"ˇ"};
    for (const ChordRow& chord : ctrl_alt_chords) {
        SCOPED_TRACE(chord.name);
        EXPECT_EQ(chord_outcome(read_selection_hotkey, chord_of(chord, 'r'), dead), ChordOutcome::goes_through);
    }
}

TEST(MayHoldHotkey, OnlyCtrlAltReachesALevelThatTypes) {
    const TypedLevel sharp_s = typed(u"ß");
    const struct {
        Hotkey hotkey;
        TypedLevel level;
        bool held;
    } cases[] = {
        {read_screen_hotkey, {}, true},
        {read_screen_hotkey, sharp_s, false},
        {{modifier_control | modifier_alt | modifier_shift, 's'}, typed(u"§"), false},
        {{modifier_control | modifier_alt | modifier_shift, 's'}, {}, true},
        // Not a typing level: whatever a layout says there is not text.
        {{modifier_control | modifier_shift, 's'}, sharp_s, true},
        {{modifier_alt, 's'}, sharp_s, true},
        {{modifier_super, 's'}, sharp_s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hotkey.modifiers) + " " + c.hotkey.key);
        EXPECT_EQ(may_hold_hotkey(c.hotkey, c.level), c.held);
    }
}

TEST(TypedLevelFrom, ReadsTheTranslationsAnswer) {
    const struct {
        const char* name;
        int result;
        std::u16string written;
        TypedLevel expected;
    } cases[] = {
        {"nothing", 0, u"", {}},
        {"nothing, with a stale buffer", 0, u"x", {}},
        {"one character", 1, u"ś", {Kind::characters, u"ś"}},
        {"only as many units as counted", 1, u"ś\u0000junk", {Kind::characters, u"ś"}},
        {"a pair of surrogates", 2, u"\U0001D11E", {Kind::characters, u"\U0001D11E"}},
        {"a ligature of two letters", 2, u"ij", {Kind::characters, u"ij"}},
        {"a dead key, its spacing form", -1, u"ˇ", {Kind::dead_key, u"ˇ"}},
        {"Ctrl's control character", 1, u"\u0013", {}},
        {"DEL", 1, u"\u007F", {}},
        {"a count larger than the buffer", 4, u"ö", {Kind::characters, u"ö"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(typed_level_from(c.result, c.written), c.expected);
    }
}

}  // namespace
}  // namespace quorvel
