#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/page_bridge.h"
#include "fakes/fake_application.h"
#include "fakes/fake_reading.h"
#include "fakes/fake_tray.h"
#include "reading/hotkeys.h"
#include "tray/tray.h"

namespace quorvel {
namespace {

using testing::FakeCheckItem;
using testing::FakeMenu;
using testing::FakeMenuEntry;
using testing::FakeScope;
using testing::FakeStartAtLoginStore;
using testing::FakeTray;
using testing::ReadingRig;
using Calls = std::vector<std::string>;
using Kind = StoreError::Kind;

const std::string page = "eval:window.quorvelDesktop && window.quorvelDesktop.";
const Calls shown = {"show", "unminimize", "focus"};

// The reading rig's application with a fake tray and a fake start-at-login
// store; a standard account by default (the machine scope is read-only).
struct TrayRig {
    ReadingRig reading;
    FakeTray tray;
    std::shared_ptr<FakeStartAtLoginStore> store = std::make_shared<FakeStartAtLoginStore>();
    StartAtLoginService service{{"Quorvel Read", "/opt/quorvel/quorvel-read", {"--hidden"}}, store};
    std::shared_ptr<testing::FakeApplication>& app = reading.app;

    TrayRig() {
        app->tray = &tray;
        app->start_at_login_service = &service;
        store->machine.writable = false;
    }

    FakeCheckItem& check_item() {
        auto* menu = dynamic_cast<FakeMenu*>(tray.icon.value().menu.get());
        return dynamic_cast<FakeCheckItem&>(*menu->entries.at(7));
    }
};

std::vector<std::pair<std::string, std::string>> entries_of(const TrayMenu& menu) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& entry : dynamic_cast<const FakeMenu&>(menu).entries) {
        if (const auto* item = dynamic_cast<const FakeMenuEntry*>(entry.get())) {
            result.emplace_back(item->id, item->label);
        } else {
            const auto& check = dynamic_cast<const FakeCheckItem&>(*entry);
            result.emplace_back(check.id, check.label);
        }
    }
    return result;
}

TEST(BuildTray, CreatesTheTenEntriesInOrderThenTheIcon) {
    TrayRig rig;
    ASSERT_TRUE(build_tray(rig.app).has_value());

    EXPECT_EQ(rig.tray.calls, (Calls{"item:open", "item:read_sel", "item:read_scr", "item:play", "item:stop",
                                     "check:autostart", "item:update", "item:quit", "separator", "separator",
                                     "menu", "default_icon", "icon:main"}));
    ASSERT_TRUE(rig.tray.icon.has_value());
    const TrayIconOptions& icon = *rig.tray.icon;
    EXPECT_EQ(icon.id, "main");
    EXPECT_EQ(icon.tooltip, "Quorvel Read: Ctrl+Alt+R reads selected text");
    EXPECT_FALSE(icon.menu_on_left_click);
    EXPECT_NE(icon.image, nullptr);
    EXPECT_TRUE(icon.on_menu_event && icon.on_icon_event);
    ASSERT_NE(icon.menu, nullptr);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"open", "Open Quorvel Read"},
        {"", ""},
        {"read_sel", "Read selected text  (Ctrl+Alt+R)"},
        {"read_scr", "Read my screen  (Ctrl+Alt+S)"},
        {"play", "Play / pause  (Ctrl+Alt+P)"},
        {"stop", "Stop reading"},
        {"", ""},
        {"autostart", "Start at login"},
        {"update", "Check for updates"},
        {"quit", "Quit Quorvel Read"},
    };
    EXPECT_EQ(entries_of(*icon.menu), expected);
}

// The action entries' labels, as the menu holds them now.
std::vector<std::string> action_labels(const TrayRig& rig) {
    std::vector<std::string> labels;
    for (const auto& [id, label] : entries_of(*rig.tray.icon.value().menu)) {
        if (id == "read_sel" || id == "read_scr" || id == "play") labels.push_back(label);
    }
    return labels;
}

TEST(BuildTray, ActionLabelsNameTheKeysThatReallyAct) {
    using Triggers = std::vector<std::pair<Hotkey, std::optional<std::string>>>;
    struct Case {
        const char* name;
        Triggers triggers;
        bool no_hotkey_service;
        std::vector<std::string> labels;
        bool no_reading_facilities = false;
    };
    const Case cases[] = {
        {"bound as asked", {}, false,
         {"Read selected text  (Ctrl+Alt+R)", "Read my screen  (Ctrl+Alt+S)", "Play / pause  (Ctrl+Alt+P)"}},
        {"other keys chosen for one, none bound for another",
         {{read_selection_hotkey, "Meta+Shift+R"}, {play_pause_hotkey, std::nullopt}}, false,
         {"Read selected text  (Meta+Shift+R)", "Read my screen  (Ctrl+Alt+S)", "Play / pause"}},
        {"bound with no key", {{read_screen_hotkey, ""}}, false,
         {"Read selected text  (Ctrl+Alt+R)", "Read my screen", "Play / pause  (Ctrl+Alt+P)"}},
        {"no hotkey service at all", {}, true, {"Read selected text", "Read my screen", "Play / pause"}},
        {"no reading facilities to ask", {{read_selection_hotkey, std::nullopt}}, false,
         {"Read selected text  (Ctrl+Alt+R)", "Read my screen  (Ctrl+Alt+S)", "Play / pause  (Ctrl+Alt+P)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayRig rig;
        rig.reading.hotkeys->triggers = c.triggers;
        if (c.no_hotkey_service) rig.reading.facilities.hotkeys = nullptr;
        if (c.no_reading_facilities) rig.app->reading = nullptr;
        ASSERT_TRUE(build_tray(rig.app).has_value());
        EXPECT_EQ(action_labels(rig), c.labels);
    }
}

TEST(BuildTray, ActionLabelsFollowTheKeysTheDesktopBindsLater) {
    TrayRig rig;
    auto& hotkeys = *rig.reading.hotkeys;
    hotkeys.triggers = {{read_selection_hotkey, std::nullopt},
                        {read_screen_hotkey, std::nullopt},
                        {play_pause_hotkey, std::nullopt}};
    ASSERT_TRUE(build_tray(rig.app).has_value());
    EXPECT_EQ(action_labels(rig), (std::vector<std::string>{"Read selected text", "Read my screen", "Play / pause"}));
    ASSERT_TRUE(hotkeys.triggers_changed);

    hotkeys.triggers = {{read_screen_hotkey, "Ctrl+Shift+F9"}, {play_pause_hotkey, std::nullopt}};
    hotkeys.triggers_changed();
    EXPECT_EQ(action_labels(rig), (std::vector<std::string>{"Read selected text  (Ctrl+Alt+R)",
                                                            "Read my screen  (Ctrl+Shift+F9)", "Play / pause"}));
    // The other entries keep their labels.
    const auto entries = entries_of(*rig.tray.icon.value().menu);
    EXPECT_EQ(entries.front(), (std::pair<std::string, std::string>{"open", "Open Quorvel Read"}));
    EXPECT_EQ(entries.at(5), (std::pair<std::string, std::string>{"stop", "Stop reading"}));
}

TEST(BuildTray, TakesTheStartAtLoginLabelFromThePlatform) {
    TrayRig rig;
    rig.tray.check_label = "Start with Windows";
    ASSERT_TRUE(build_tray(rig.app).has_value());
    EXPECT_EQ(rig.check_item().label, "Start with Windows");
}

TEST(BuildTray, ChecksTheStartAtLoginEntryOnlyWhenTheStateReadsYes) {
    struct Case {
        const char* name;
        FakeScope user;
        std::map<std::string, Kind> faults;
        bool no_service;
        bool checked;
    };
    const Case cases[] = {
        {"registered for the user", {.registered = "/opt/quorvel/quorvel-read"}, {}, false, true},
        {"not registered", {}, {}, false, false},
        {"registered but switched off",
         {.registered = "/opt/quorvel/quorvel-read", .approval = Approval::switched_off}, {}, false, false},
        {"the state cannot be read", {.registered = "/opt/quorvel/quorvel-read"}, {{"find:machine", Kind::other}},
         false, false},
        {"no start-at-login service", {.registered = "/opt/quorvel/quorvel-read"}, {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayRig rig;
        rig.store->user = c.user;
        rig.store->faults = c.faults;
        if (c.no_service) rig.app->start_at_login_service = nullptr;
        ASSERT_TRUE(build_tray(rig.app).has_value());
        EXPECT_EQ(rig.check_item().checked, c.checked);
        EXPECT_TRUE(rig.check_item().set_calls.empty());
    }
}

TEST(BuildTray, StopsAtTheFirstFailingCreationAndDropsWhatItMade) {
    const Calls all = {"item:open", "item:read_sel", "item:read_scr", "item:play", "item:stop",
                       "check:autostart", "item:update", "item:quit", "separator", "separator",
                       "menu", "default_icon", "icon:main"};
    for (const std::string failing : {"item:open", "item:read_scr", "item:stop", "check:autostart", "item:update",
                                      "item:quit", "separator", "menu", "icon:main"}) {
        SCOPED_TRACE(failing);
        TrayRig rig;
        rig.tray.fail_at = failing;
        const Outcome built = build_tray(rig.app);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().message, failing + " refused");
        const auto stop = std::find(all.begin(), all.end(), failing) + 1;
        EXPECT_EQ(rig.tray.calls, Calls(all.begin(), stop));
        EXPECT_FALSE(rig.tray.icon.has_value());
        for (const auto& entry : rig.tray.created) EXPECT_TRUE(entry.expired());
    }
}

TEST(BuildTray, WithoutAnApplicationIconStopsWithAppIcon) {
    TrayRig rig;
    rig.tray.has_default_icon = false;
    const Outcome built = build_tray(rig.app);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, "app icon");
    EXPECT_EQ(rig.tray.calls.back(), "default_icon");
    EXPECT_FALSE(rig.tray.icon.has_value());
    for (const auto& entry : rig.tray.created) EXPECT_TRUE(entry.expired());
}

TEST(BuildTray, FailsWithoutATrayFacility) {
    TrayRig rig;
    rig.app->tray = nullptr;
    EXPECT_FALSE(build_tray(rig.app).has_value());
    EXPECT_TRUE(rig.tray.calls.empty());
}

TEST(BuildTray, HandlersReachTheApplicationWithoutKeepingItAlive) {
    TrayRig rig;
    ASSERT_TRUE(build_tray(rig.app).has_value());
    EXPECT_EQ(rig.app.use_count(), 1);

    const TrayIconOptions& icon = *rig.tray.icon;
    icon.on_icon_event({TrayIconEvent::Kind::click, TrayMouseButton::left, TrayButtonState::up});
    EXPECT_EQ(rig.app->window.calls, shown);
    // The menu handler sets the mark of the entry the menu shows.
    icon.on_menu_event("autostart");
    EXPECT_EQ(rig.check_item().set_calls, std::vector<bool>{true});
    EXPECT_TRUE(rig.check_item().checked);

    // Events arriving after the application is gone are dropped.
    rig.app->tray = nullptr;
    auto handlers = std::move(*rig.tray.icon);
    rig.reading.app.reset();
    handlers.on_icon_event({TrayIconEvent::Kind::click, TrayMouseButton::left, TrayButtonState::up});
    handlers.on_menu_event("quit");
}

TEST(OnTrayIconEvent, OnlyALeftButtonReleaseShowsTheWindow) {
    using K = TrayIconEvent::Kind;
    using B = TrayMouseButton;
    using S = TrayButtonState;
    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    const Case cases[] = {
        {{K::click, B::left, S::up}, true},
        {{K::click, B::left, S::down}, false},
        {{K::click, B::right, S::up}, false},
        {{K::click, B::right, S::down}, false},
        {{K::click, B::middle, S::up}, false},
        {{K::double_click, B::left, S::up}, false},
        {{K::pointer_enter}, false},
        {{K::pointer_move}, false},
        {{K::pointer_leave}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.event.kind) * 100 + static_cast<int>(c.event.button) * 10 +
                     static_cast<int>(c.event.state));
        TrayRig rig;
        on_tray_icon_event(rig.app, c.event);
        ASSERT_TRUE(rig.reading.settle());
        EXPECT_EQ(rig.app->window.calls, c.shows ? shown : Calls{});
        EXPECT_TRUE(rig.reading.journal.entries().empty());
    }
}

TEST(OnTrayMenuEvent, DispatchesEachEntry) {
    struct Case {
        std::string id;
        Calls at_once;     // window calls before any worker or task has run
        Calls in_the_end;  // after workers and background tasks
        std::size_t background_tasks;
        std::vector<int> exits;
        std::vector<bool> marks;
    };
    const Calls read_text = {page + R"(readText(""))", "show", "unminimize", "focus"};
    const Calls read_image = {page + R"(readImage("/9j/2Q=="))", "show", "unminimize", "focus"};
    const Calls check_failed = {page + std::string(check_failed_call), "show", "unminimize", "focus"};
    const Case cases[] = {
        {"open", shown, shown, 0, {}, {}},
        {"read_sel", {}, read_text, 0, {}, {}},
        {"read_scr", {}, read_image, 0, {}, {}},
        {"play", {page + "toggle()"}, {page + "toggle()"}, 0, {}, {}},
        {"stop", {page + "stop()"}, {page + "stop()"}, 0, {}, {}},
        {"autostart", {}, {}, 0, {}, {true}},
        // A user-initiated check speaks even when it cannot run.
        {"update", {}, check_failed, 1, {}, {}},
        {"quit", {}, {}, 0, {0}, {}},
        {"Open", {}, {}, 0, {}, {}},
        {"quit ", {}, {}, 0, {}, {}},
        {"", {}, {}, 0, {}, {}},
        {"main", {}, {}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TrayRig rig;
        FakeCheckItem item("autostart", "Start at login", false);
        on_tray_menu_event(rig.app, c.id, item);
        EXPECT_EQ(rig.app->window.calls, c.at_once);
        EXPECT_EQ(rig.app->background.size(), c.background_tasks);
        for (auto& task : rig.app->background) task();
        rig.app->background.clear();  // the tasks hold the application
        ASSERT_TRUE(rig.reading.settle());
        EXPECT_EQ(rig.app->window.calls, c.in_the_end);
        EXPECT_EQ(rig.app->exit_requests, c.exits);
        EXPECT_EQ(item.set_calls, c.marks);
        if (c.id != "read_sel" && c.id != "read_scr") {
            EXPECT_TRUE(rig.reading.journal.entries().empty());
        }
    }
}

TEST(OnTrayMenuEvent, UpdateChosenTwiceStartsTwoChecks) {
    TrayRig rig;
    FakeCheckItem item("autostart", "Start at login", false);
    on_tray_menu_event(rig.app, "update", item);
    on_tray_menu_event(rig.app, "update", item);
    EXPECT_EQ(rig.app->background.size(), 2u);
    EXPECT_TRUE(rig.app->window.calls.empty());
    rig.app->background.clear();  // the tasks hold the application
}

TEST(OnTrayMenuEvent, StartAtLoginMarkShowsTheStateReadBack) {
    struct Case {
        const char* name;
        FakeScope machine;
        FakeScope user;
        bool set_fails;
        std::vector<bool> marks;
        std::string user_registration;
    };
    const std::string path = "/opt/quorvel/quorvel-read";
    const Case cases[] = {
        {"nothing registered: registers", {.writable = false}, {}, false, {true}, path},
        {"registered: unregisters", {.writable = false}, {.registered = path}, false, {false}, ""},
        {"switched off: registers again",
         {.writable = false}, {.registered = path, .approval = Approval::switched_off}, false, {true}, path},
        {"no account may write: stays off", {.writable = false}, {.writable = false}, false, {false}, ""},
        {"the mark cannot be set: nothing else happens", {.writable = false}, {}, true, {true}, path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayRig rig;
        rig.store->machine = c.machine;
        rig.store->user = c.user;
        FakeCheckItem item("autostart", "Start at login", !c.marks.front());
        item.set_fails = c.set_fails;
        on_tray_menu_event(rig.app, "autostart", item);
        EXPECT_EQ(item.set_calls, c.marks);
        EXPECT_EQ(rig.store->user.registered, c.user_registration);
        EXPECT_TRUE(rig.app->window.calls.empty());
    }
}

}  // namespace
}  // namespace quorvel
