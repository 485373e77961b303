// Registration rules of the hotkey service; the keys themselves are pressed
// from outside by hotkeys_test.py.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/windows/win_hotkeys.h"
#include "reading/hotkeys.h"

namespace quorvel::win {
namespace {

WinHotkeyService::Delivery ignore() {
    return [](const Hotkey&, HotkeyState) {};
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

}  // namespace
}  // namespace quorvel::win
