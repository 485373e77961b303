// Registration rules of the hotkey service; the keys themselves are pressed
// from outside by hotkeys_test.py.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/keyboard_layout_level.h"
#include "platform/windows/win_hotkeys.h"
#include "reading/ctrl_alt_typing.h"
#include "reading/hotkeys.h"

namespace quorvel::win {
namespace {

WinHotkeyService::Delivery ignore() {
    return [](const Hotkey&, HotkeyState) {};
}

// Stand-ins for keyboard layouts: Wine translates every layout with one US
// table, so layouts that type at Ctrl+Alt are told to the service here.
HKL layout_id(std::uintptr_t value) { return reinterpret_cast<HKL>(value); }
const HKL us = layout_id(0x04090409);
const HKL polish_programmers = layout_id(0x04150415);
const HKL us_international = layout_id(0xF0010409);

struct FakeLayouts {
    HKL in_front = us;
    std::map<std::pair<HKL, UINT>, TypedLevel> typing = {
        {{polish_programmers, 'S'}, {TypedLevel::Kind::characters, u"ś"}},
        {{us_international, 'R'}, {TypedLevel::Kind::characters, u"®"}},
        {{us_international, 'S'}, {TypedLevel::Kind::characters, u"ß"}},
        {{us_international, 'P'}, {TypedLevel::Kind::characters, u"ö"}},
    };
    std::vector<std::pair<UINT, unsigned>> asked;
};

KeyboardLayouts fake(const std::shared_ptr<FakeLayouts>& state) {
    KeyboardLayouts layouts;
    layouts.foreground = [state] { return state->in_front; };
    layouts.level = [state](HKL layout, UINT key, unsigned modifiers) {
        state->asked.emplace_back(key, modifiers);
        const auto found = state->typing.find({layout, key});
        return found == state->typing.end() ? TypedLevel{} : found->second;
    };
    layouts.retype = [](HKL, UINT, const TypedLevel&) {};
    layouts.poll_interval = std::chrono::milliseconds(0);
    return layouts;
}

// Whether another program could take Ctrl+Alt+<key> now.
bool free_for_others(char key) {
    const UINT virtual_key = static_cast<UINT>(key - 'a' + 'A');
    if (!RegisterHotKey(nullptr, 0x7100, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, virtual_key)) return false;
    UnregisterHotKey(nullptr, 0x7100);
    return true;
}

std::string held_keys(const WinHotkeyService& service) {
    std::string keys;
    for (const Hotkey& hotkey : service.held()) keys += hotkey.key;
    return keys;
}

void expect_held_with_the_system(const WinHotkeyService& service, const std::string& keys) {
    EXPECT_EQ(held_keys(service), keys);
    for (const char key : std::string("rsp")) {
        EXPECT_EQ(free_for_others(key), keys.find(key) == std::string::npos) << "Ctrl+Alt+" << key;
    }
}

void register_all(WinHotkeyService& service) {
    for (const Hotkey& hotkey : reading_hotkeys()) ASSERT_TRUE(service.register_hotkey(hotkey)) << hotkey.key;
}

TEST(WinHotkeyService, HoldsOnlyTheCombinationsTheLayoutInFrontDoesNotTypeWith) {
    auto layouts = std::make_shared<FakeLayouts>();
    WinHotkeyService service(ignore(), fake(layouts));
    register_all(service);
    const struct {
        const char* name;
        HKL layout;
        std::string held;
    } steps[] = {
        {"US", us, "rsp"},
        {"Polish (Programmers): AltGr+S is s with an acute", polish_programmers, "rp"},
        {"US-International: AltGr+R, S and P all type", us_international, ""},
        {"no window in front: the last layout stands", nullptr, ""},
        {"back to US", us, "rsp"},
        {"Polish again", polish_programmers, "rp"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        layouts->in_front = step.layout;
        service.follow_foreground_layout();
        expect_held_with_the_system(service, step.held);
    }
    // The layout was asked about the hotkeys' own keys at their own level.
    ASSERT_FALSE(layouts->asked.empty());
    for (const auto& [key, modifiers] : layouts->asked) {
        EXPECT_TRUE(key == 'R' || key == 'S' || key == 'P') << key;
        EXPECT_EQ(modifiers, modifier_control | modifier_alt);
    }
}

TEST(WinHotkeyService, StartedOnALayoutThatTypesItRegistersButLetsGo) {
    auto layouts = std::make_shared<FakeLayouts>();
    layouts->in_front = polish_programmers;
    WinHotkeyService service(ignore(), fake(layouts));
    register_all(service);
    expect_held_with_the_system(service, "rp");
    // A combination another program holds is still reported as such, on
    // whatever layout.
    ASSERT_TRUE(RegisterHotKey(nullptr, 0x7101, MOD_CONTROL | MOD_ALT, 'Q'));
    const auto taken = service.register_hotkey({modifier_control | modifier_alt, 'q'});
    UnregisterHotKey(nullptr, 0x7101);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().message.find("another program holds Ctrl+Alt+Q"), std::string::npos);
}

TEST(WinHotkeyService, ACombinationTakenWhileLetGoIsTakenBackAtALaterChange) {
    auto layouts = std::make_shared<FakeLayouts>();
    layouts->in_front = polish_programmers;
    WinHotkeyService service(ignore(), fake(layouts));
    register_all(service);
    ASSERT_TRUE(RegisterHotKey(nullptr, 0x7102, MOD_CONTROL | MOD_ALT, 'S'));
    layouts->in_front = us;
    service.follow_foreground_layout();
    EXPECT_EQ(held_keys(service), "rp");  // the other program has it
    UnregisterHotKey(nullptr, 0x7102);
    layouts->in_front = polish_programmers;
    service.follow_foreground_layout();
    layouts->in_front = us;
    service.follow_foreground_layout();
    expect_held_with_the_system(service, "rsp");
    // Released with the rest when the service goes.
    service.release();
    expect_held_with_the_system(service, "");
}

TEST(WinHotkeyService, HotkeysOutsideCtrlAltAreNeverAskedAbout) {
    auto layouts = std::make_shared<FakeLayouts>();
    layouts->in_front = us_international;
    WinHotkeyService service(ignore(), fake(layouts));
    ASSERT_TRUE(service.register_hotkey({modifier_control | modifier_shift, 'r'}));
    layouts->in_front = polish_programmers;
    service.follow_foreground_layout();
    EXPECT_EQ(held_keys(service), "r");
    EXPECT_TRUE(layouts->asked.empty());
}

TEST(WinHotkeyService, ACombinationHeldElsewhereFailsAndTheOthersStillRegister) {
    // A thread's own hotkey (no window) blocks the combination for everyone.
    ASSERT_TRUE(RegisterHotKey(nullptr, 0x7000, MOD_CONTROL | MOD_ALT, 'S'));
    {
        WinHotkeyService service(ignore());
        EXPECT_TRUE(service.register_hotkey(read_selection_hotkey));
        const auto taken = service.register_hotkey(read_screen_hotkey);
        ASSERT_FALSE(taken);
        EXPECT_NE(taken.error().message.find("another program holds Ctrl+Alt+S"), std::string::npos)
            << taken.error().message;
        EXPECT_TRUE(service.register_hotkey(play_pause_hotkey));
        // Already ours: no second registration, no failure.
        EXPECT_TRUE(service.register_hotkey(read_selection_hotkey));
    }
    UnregisterHotKey(nullptr, 0x7000);
    // The service gave its combinations back when it went.
    ASSERT_TRUE(RegisterHotKey(nullptr, 0x7001, MOD_CONTROL | MOD_ALT, 'R'));
    UnregisterHotKey(nullptr, 0x7001);
}

TEST(WinHotkeyService, RefusesWhatItCannotRegister) {
    WinHotkeyService service(ignore());
    const struct {
        const char* name;
        Hotkey hotkey;
    } cases[] = {{"punctuation", {modifier_control | modifier_alt, ';'}}, {"no key", {modifier_control, 0}}};
    for (const auto& c : cases) {
        const auto result = service.register_hotkey(c.hotkey);
        ASSERT_FALSE(result) << c.name;
        EXPECT_FALSE(result.error().message.empty());
    }

    Outcome from_worker;
    std::thread([&] { from_worker = service.register_hotkey(read_selection_hotkey); }).join();
    ASSERT_FALSE(from_worker);
    EXPECT_NE(from_worker.error().message.find("thread"), std::string::npos);

    service.release();
    const auto after_release = service.register_hotkey(read_selection_hotkey);
    ASSERT_FALSE(after_release);
    EXPECT_NE(after_release.error().message.find("shut down"), std::string::npos);
}

TEST(LayoutTypedLevel, AsksTheLayoutWithTheHotkeysModifiersHeld) {
    // The US layout, which is what Wine translates with.
    const HKL layout = GetKeyboardLayout(0);
    using Kind = TypedLevel::Kind;
    const struct {
        unsigned modifiers;
        TypedLevel expected;
    } cases[] = {
        {0, {Kind::characters, u"r"}},
        {modifier_shift, {Kind::characters, u"R"}},
        {modifier_control, {}},  // U+0012, not typing
        {modifier_control | modifier_alt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifiers);
        EXPECT_EQ(layout_typed_level(layout, 'R', c.modifiers), c.expected);
    }
}

}  // namespace
}  // namespace quorvel::win
