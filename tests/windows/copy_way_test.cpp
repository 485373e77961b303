// The Windows back-end's choices that need no desktop: the keys of the
// simulated copy on every keyboard layout, the terminals' ways of copying,
// the shell's windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/windows/copy_way_classes.h"
#include "platform/windows/send_input_simulator.h"
#include "platform/windows/win_focus_tracker.h"

namespace quorvel::win {
namespace {

// Keyboard layouts by their HKL, with the scan code Windows' layout gives
// virtual key C: the key left of V on the bottom letter row, except on
// Dvorak, whose C sits where QWERTY has I. On all but the last three no key
// types a Latin "c" (VkKeyScanExW finds none: the C key types a letter of
// the layout's script, Russian с for one), yet virtual key C is there. Wine
// answers every layout from one US table, so the layouts' own answers are
// given here.
struct Layout {
    const char* name;
    std::uintptr_t hkl;
    WORD scan_of_c;
};

constexpr Layout layouts[] = {
    {"ru", 0x04190419, 0x2E},           {"uk", 0x04220422, 0x2E},        {"bg", 0x04020402, 0x2E},
    {"el", 0x04080408, 0x2E},           {"he", 0x040D040D, 0x2E},        {"ar", 0x04010401, 0x2E},
    {"fa", 0x04290429, 0x2E},           {"th", 0x041E041E, 0x2E},        {"en_US", 0x04090409, 0x2E},
    {"en_US_dvorak", 0xF0020409, 0x17}, {"fr_azerty", 0x040C040C, 0x2E},
};

const Layout* layout_of(HKL hkl) {
    for (const Layout& layout : layouts) {
        if (reinterpret_cast<std::uintptr_t>(hkl) == layout.hkl) return &layout;
    }
    return nullptr;
}

// MapVirtualKeyExW(MAPVK_VK_TO_VSC) as each layout answers it.
UINT scan_code_in_table(UINT virtual_key, HKL hkl) {
    const Layout* layout = layout_of(hkl);
    if (layout == nullptr) return 0;
    switch (virtual_key) {
        case 'C': return layout->scan_of_c;
        case VK_INSERT: return 0x52;
        case VK_CONTROL: return 0x1D;
        case VK_MENU: return 0x38;
        case VK_SHIFT: return 0x2A;
        case VK_LCONTROL: return 0x1D;
        case VK_RCONTROL: return 0x1D;
        case VK_LMENU: return 0x38;
        case VK_RMENU: return 0x38;
        case VK_LSHIFT: return 0x2A;
        case VK_RSHIFT: return 0x36;
        case VK_LWIN: return 0x5B;
        case VK_RWIN: return 0x5C;
        default: return 0;
    }
}

class KeyStrokeOnLayout : public ::testing::TestWithParam<Layout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, KeyStrokeOnLayout, ::testing::ValuesIn(layouts),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A layout without a Latin c still has virtual key C: Ctrl+C is that key,
// never the character typed as text (which an edit control would type over
// the selection).
TEST_P(KeyStrokeOnLayout, TheCopyLetterIsVirtualKeyCWithTheLayoutsScanCode) {
    const HKL hkl = reinterpret_cast<HKL>(GetParam().hkl);
    const KeyStroke stroke = key_stroke(Key::letter_c, hkl, scan_code_in_table);
    EXPECT_EQ(stroke, (KeyStroke{'C', GetParam().scan_of_c, false}));
}

TEST_P(KeyStrokeOnLayout, InsertIsTheExtendedKeyOfTheEditingBlock) {
    const HKL hkl = reinterpret_cast<HKL>(GetParam().hkl);
    EXPECT_EQ(key_stroke(Key::insert, hkl, scan_code_in_table), (KeyStroke{VK_INSERT, 0x52, true}));
    EXPECT_EQ(key_stroke(Key::control, hkl, scan_code_in_table), (KeyStroke{VK_CONTROL, 0x1D, false}));
}

// The keys pressed again for the user are the very keys they hold: the
// right-hand Control and Alt and the Windows keys are extended keys (without
// the flag the right Control would be the left one), the right Shift is not.
TEST_P(KeyStrokeOnLayout, EachSideOfAModifierIsItsOwnKey) {
    const HKL hkl = reinterpret_cast<HKL>(GetParam().hkl);
    const std::pair<Key, KeyStroke> cases[] = {
        {Key::left_control, {VK_LCONTROL, 0x1D, false}}, {Key::right_control, {VK_RCONTROL, 0x1D, true}},
        {Key::left_alt, {VK_LMENU, 0x38, false}},        {Key::right_alt, {VK_RMENU, 0x38, true}},
        {Key::left_shift, {VK_LSHIFT, 0x2A, false}},     {Key::right_shift, {VK_RSHIFT, 0x36, false}},
        {Key::left_super, {VK_LWIN, 0x5B, true}},        {Key::right_super, {VK_RWIN, 0x5C, true}},
    };
    for (const auto& [key, stroke] : cases) {
        EXPECT_EQ(key_stroke(key, hkl, scan_code_in_table), stroke) << stroke.virtual_key;
    }
}

// The same through the system's own layout answers (Wine's US table here).
TEST(KeyStrokeOnThisSystem, UsesTheSystemsScanCodes) {
    const HKL hkl = GetKeyboardLayout(0);
    EXPECT_EQ(key_stroke(Key::letter_c, hkl),
              (KeyStroke{'C', static_cast<WORD>(MapVirtualKeyExW('C', MAPVK_VK_TO_VSC, hkl)), false}));
    EXPECT_NE(key_stroke(Key::letter_c, hkl).scan_code, 0);
    EXPECT_EQ(key_stroke(Key::insert, hkl),
              (KeyStroke{VK_INSERT, static_cast<WORD>(MapVirtualKeyExW(VK_INSERT, MAPVK_VK_TO_VSC, hkl)), true}));
}

struct ClassCase {
    const wchar_t* window_class;
    std::optional<CopyWay> way;  // nothing: Ctrl+C copies
    bool ownerless = false;
};

void PrintTo(const ClassCase& c, std::ostream* out) {
    for (const wchar_t* p = c.window_class; *p != L'\0'; ++p) *out << static_cast<char>(*p);
}

class CopyWayOfClass : public ::testing::TestWithParam<ClassCase> {};

INSTANTIATE_TEST_SUITE_P(
    Classes, CopyWayOfClass,
    ::testing::Values(ClassCase{L"CASCADIA_HOSTING_WINDOW_CLASS", CopyWay::ctrl_insert, true},
                      ClassCase{L"ConsoleWindowClass", CopyWay::ctrl_insert},
                      ClassCase{L"consolewindowclass", CopyWay::ctrl_insert}, ClassCase{L"PuTTY", CopyWay::no_key},
                      ClassCase{L"KiTTY", CopyWay::no_key}, ClassCase{L"mintty", CopyWay::no_key},
                      ClassCase{L"mintty_2", CopyWay::no_key}, ClassCase{L"Emacs", CopyWay::ctrl_insert},
                      ClassCase{L"Notepad", std::nullopt}, ClassCase{L"Edit", std::nullopt},
                      ClassCase{L"minttyish", std::nullopt}, ClassCase{L"PuTTYConfigBox", std::nullopt},
                      ClassCase{L"", std::nullopt}));

TEST_P(CopyWayOfClass, NoTerminalGetsCtrlC) {
    const auto found = copy_way_for_class(GetParam().window_class);
    if (!GetParam().way) {
        EXPECT_FALSE(found);
        return;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->way, *GetParam().way);
    EXPECT_EQ(found->copies_without_owner_window, GetParam().ownerless);
}

TEST(ShellWindows, TheTaskbarTrayOverflowStartAndSearchAreTheShells) {
    EXPECT_TRUE(is_shell_window(L"Shell_TrayWnd", L"explorer.exe"));
    EXPECT_TRUE(is_shell_window(L"Shell_SecondaryTrayWnd", L"explorer.exe"));
    EXPECT_TRUE(is_shell_window(L"NotifyIconOverflowWindow", L"explorer.exe"));
    EXPECT_TRUE(is_shell_window(L"TopLevelWindowForOverflowXamlIsland", L"explorer.exe"));
    EXPECT_TRUE(is_shell_window(L"Windows.UI.Core.CoreWindow", L"StartMenuExperienceHost.exe"));
    EXPECT_TRUE(is_shell_window(L"Windows.UI.Core.CoreWindow", L"SearchHost.exe"));
    EXPECT_TRUE(is_shell_window(L"Windows.UI.Core.CoreWindow", L"searchapp.exe"));
    EXPECT_TRUE(is_shell_window(L"Xaml_WindowedPopupClass", L"explorer.exe"));
    // A Store app's content window and other programs' windows are not.
    EXPECT_FALSE(is_shell_window(L"Windows.UI.Core.CoreWindow", L"Calculator.exe"));
    EXPECT_FALSE(is_shell_window(L"ApplicationFrameWindow", L"ApplicationFrameHost.exe"));
    EXPECT_FALSE(is_shell_window(L"Xaml_WindowedPopupClass", L"WindowsTerminal.exe"));
    EXPECT_FALSE(is_shell_window(L"Notepad", L"notepad.exe"));
    EXPECT_FALSE(is_shell_window(L"Progman", L"explorer.exe"));
    EXPECT_FALSE(is_shell_window(L"CabinetWClass", L"explorer.exe"));
}

TEST(Integrity, OurOwnProcessIsNotAboveUs) {
    EXPECT_FALSE(runs_above_us(GetCurrentProcessId()));
    EXPECT_TRUE(process_integrity_level(GetCurrentProcessId()));
}

TEST(Integrity, AProcessWeCannotAskCountsAsAboveUs) {
    // Process ids are multiples of 4; this one names no process.
    EXPECT_TRUE(runs_above_us(0xFFFFFFF1u));
    EXPECT_FALSE(process_integrity_level(0xFFFFFFF1u));
}

}  // namespace
}  // namespace quorvel::win
