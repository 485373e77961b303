#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_application.h"
#include "fakes/fake_reading.h"
#include "reading/hotkeys.h"

namespace quorvel {
namespace {

using testing::ReadingRig;
using Calls = std::vector<std::string>;

constexpr unsigned ctrl_alt = modifier_control | modifier_alt;
const std::string page = "eval:window.quorvelDesktop && window.quorvelDesktop.";
const Calls shown = {"show", "unminimize", "focus"};

TEST(RegisterReadingHotkeys, TriesEveryCombinationInOrderWhateverIsRefused) {
    const std::vector<Hotkey> all = {{ctrl_alt, 'r'}, {ctrl_alt, 's'}, {ctrl_alt, 'p'}};
    const std::vector<std::vector<Hotkey>> refusals = {{}, {{ctrl_alt, 's'}}, {{ctrl_alt, 'r'}}, all};
    for (const auto& refused : refusals) {
        SCOPED_TRACE(refused.size());
        ReadingRig rig;
        rig.hotkeys->refused = refused;
        register_reading_hotkeys(rig.app);
        EXPECT_EQ(rig.hotkeys->attempts, all);
    }
    EXPECT_TRUE(std::equal(reading_hotkeys().begin(), reading_hotkeys().end(), all.begin()));
}

TEST(RegisterReadingHotkeys, DoesNothingWithoutFacilitiesOrService) {
    ReadingRig rig;
    rig.app->reading = nullptr;
    register_reading_hotkeys(rig.app);
    rig.app->reading = &rig.facilities;
    rig.facilities.hotkeys = nullptr;
    register_reading_hotkeys(rig.app);
    EXPECT_TRUE(rig.hotkeys->attempts.empty());  // the fake was never reached
}

TEST(OnHotkey, StartsTheMatchingActionOnReleaseOnly) {
    struct Case {
        const char* name;
        Hotkey hotkey;
        HotkeyState state;
        Calls at_once;   // window calls before any worker has run
        Calls in_the_end;
    };
    const Calls read_text = {page + R"(readText(""))", "show", "unminimize", "focus"};
    const Calls read_image = {page + R"(readImage("/9j/2Q=="))", "show", "unminimize", "focus"};
    const Calls toggle = {page + "toggle()"};
    const Case cases[] = {
        {"Ctrl+Alt+R released reads the selection on a worker", {ctrl_alt, 'r'}, HotkeyState::released, {}, read_text},
        {"Ctrl+Alt+S released reads the screen on a worker", {ctrl_alt, 's'}, HotkeyState::released, {}, read_image},
        {"Ctrl+Alt+P released toggles on the calling thread", {ctrl_alt, 'p'}, HotkeyState::released, toggle, toggle},
        {"Ctrl+Alt+R pressed", {ctrl_alt, 'r'}, HotkeyState::pressed, {}, {}},
        {"Ctrl+Alt+S pressed", {ctrl_alt, 's'}, HotkeyState::pressed, {}, {}},
        {"Ctrl+Alt+P pressed", {ctrl_alt, 'p'}, HotkeyState::pressed, {}, {}},
        {"Ctrl+Shift+Alt+R", {ctrl_alt | modifier_shift, 'r'}, HotkeyState::released, {}, {}},
        {"Ctrl+Alt+Super+S", {ctrl_alt | modifier_super, 's'}, HotkeyState::released, {}, {}},
        {"Ctrl+R", {modifier_control, 'r'}, HotkeyState::released, {}, {}},
        {"Alt+P", {modifier_alt, 'p'}, HotkeyState::released, {}, {}},
        {"Ctrl+Alt+X", {ctrl_alt, 'x'}, HotkeyState::released, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingRig rig;
        on_hotkey(rig.app, c.hotkey, c.state);
        EXPECT_EQ(rig.app->window.calls, c.at_once);
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.app->window.calls, c.in_the_end);
        if (c.in_the_end.empty()) {
            EXPECT_TRUE(rig.journal.entries().empty());
        }
    }
}

TEST(OnHotkey, ThreePlayPausePressesSendThreeToggles) {
    ReadingRig rig;
    for (int i = 0; i < 3; ++i) {
        on_hotkey(rig.app, {ctrl_alt, 'p'}, HotkeyState::pressed);
        on_hotkey(rig.app, {ctrl_alt, 'p'}, HotkeyState::released);
    }
    EXPECT_EQ(rig.app.use_count(), 1);  // no worker holds the application
    EXPECT_EQ(rig.app->window.calls, Calls(3, page + "toggle()"));
}

}  // namespace
}  // namespace quorvel
