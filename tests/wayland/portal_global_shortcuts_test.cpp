// Hotkeys through the real xdg-desktop-portal frontend on a private bus,
// with a GlobalShortcuts back-end of our own chosen by a test .portal file.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/wayland/portal_global_shortcuts.h"
#include "reading/hotkeys.h"
#include "support/private_session_bus.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

using test_support::ChildProcess;
using test_support::PrivateSessionBus;
using test_support::run_main_context_until;

constexpr const char* backend_name = "org.freedesktop.impl.portal.desktop.quorveltest";
constexpr const char* control_interface = "app.quorvelread.test.ShortcutsControl";
constexpr auto never = std::chrono::hours(1);

struct Delivered {
    Hotkey hotkey;
    HotkeyState state;
    friend bool operator==(const Delivered&, const Delivered&) = default;
    friend void PrintTo(const Delivered& d, std::ostream* out) {
        *out << d.hotkey.key << (d.state == HotkeyState::pressed ? " pressed" : " released");
    }
};

class PortalGlobalShortcutsTest : public ::testing::Test {
protected:
    // What a portal's subscriptions leave to free is freed on the
    // thread's main context.
    void TearDown() override { test_support::drain_main_context(); }

    void SetUp() override {
        if (!test_support::installed("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
        if (!g_file_test(QUORVEL_XDG_DESKTOP_PORTAL, G_FILE_TEST_IS_EXECUTABLE))
            GTEST_SKIP() << "xdg-desktop-portal is not installed";
        fresh_bus();
    }

    // Everything of an earlier start gone, a new bus with nothing on it.
    void fresh_bus() {
        frontend_.reset();
        backend_.reset();
        connection_.reset();
        bus_.reset();
        std::string why;
        bus_ = PrivateSessionBus::start(folder_.path(), why);
        ASSERT_TRUE(bus_) << why;
        connection_ = bus_->connect();
        ASSERT_TRUE(connection_);
    }

    // The frontend, with our back-end for GlobalShortcuts unless `backend`
    // is false (a desktop whose portal has none).
    void start_portal(std::vector<std::string> backend_arguments, bool backend = true) {
        std::filesystem::create_directories(portals());
        if (backend) {
            std::ofstream(portals() / "quorveltest.portal")
                << "[portal]\nDBusName=" << backend_name
                << "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=quorveltest\n";
            std::vector<std::string> argv{QUORVEL_GI_PYTHON, QUORVEL_TEST_SUPPORT_DIR "/global_shortcuts_stand_in.py",
                                          "--name", backend_name};
            argv.insert(argv.end(), backend_arguments.begin(), backend_arguments.end());
            backend_ = ChildProcess::start(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
            ASSERT_TRUE(backend_);
            // The frontend looks for back-ends once, at its start.
            ASSERT_TRUE(bus_->wait_for_name(backend_name));
        }
        start_frontend();
    }

    void start_frontend() {
        const auto runtime = folder_.path() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        frontend_ = ChildProcess::start({QUORVEL_XDG_DESKTOP_PORTAL, "--replace"},
                                        {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                         {"XDG_DESKTOP_PORTAL_DIR", portals().string()},
                                         {"XDG_CURRENT_DESKTOP", "quorveltest"},
                                         {"XDG_RUNTIME_DIR", runtime.string()}});
        ASSERT_TRUE(frontend_);
        ASSERT_TRUE(bus_->wait_for_name(DesktopPortal::bus_name));
    }

    std::filesystem::path portals() const { return folder_.path() / "portals"; }

    std::unique_ptr<PortalGlobalShortcuts> make_service(std::chrono::milliseconds release_bound = never,
                                                       GDBusConnection* connection = nullptr) {
        return std::make_unique<PortalGlobalShortcuts>(
            DesktopPortal::on_connection(connection != nullptr ? connection : connection_.get(), "app.quorvelread"),
            reading_portal_shortcuts(),
            [this](const Hotkey& hotkey, HotkeyState state) { delivered_.push_back({hotkey, state}); },
            release_bound);
    }

    // Registers the three as the program does; the outcome of each.
    static std::vector<bool> register_all(PortalGlobalShortcuts& service) {
        std::vector<bool> outcomes;
        for (const Hotkey& hotkey : reading_hotkeys()) outcomes.push_back(service.register_hotkey(hotkey).has_value());
        return outcomes;
    }

    // Registers the three, then waits for the desktop's answer to bind them.
    static bool bind_all(PortalGlobalShortcuts& service) {
        register_all(service);
        return run_main_context_until([&] { return register_all(service) == std::vector<bool>{true, true, true}; });
    }

    void control(const char* method, const char* id = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_.get(), backend_name, DesktopPortal::object_path,
                                                      control_interface, method,
                                                      id != nullptr ? g_variant_new("(s)", id) : nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
    }

    std::vector<std::string> backend_calls() {
        std::vector<std::string> result;
        GVariant* reply = g_dbus_connection_call_sync(connection_.get(), backend_name, DesktopPortal::object_path,
                                                      control_interface, "Calls", nullptr, G_VARIANT_TYPE("(as)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply == nullptr) return {"(no answer)"};
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* call = nullptr;
        while (g_variant_iter_next(iter, "&s", &call)) result.emplace_back(call);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return result;
    }

    bool wait_for_deliveries(std::size_t count) {
        return run_main_context_until([&] { return delivered_.size() >= count; });
    }

    test_support::TempFolder folder_;
    std::unique_ptr<PrivateSessionBus> bus_;
    GObjectPtr<GDBusConnection> connection_;
    std::unique_ptr<ChildProcess> backend_;
    std::unique_ptr<ChildProcess> frontend_;
    std::vector<Delivered> delivered_;
};

TEST_F(PortalGlobalShortcutsTest, BindsWhatWasNotBoundBeforeInOneRequest) {
    const std::string all = "BindShortcuts read-selection=CTRL+ALT+R,read-screen=CTRL+ALT+S,play-pause=CTRL+ALT+P";
    struct Case {
        std::vector<std::string> bound_before;
        std::vector<std::string> expected_calls;
    };
    const std::vector<Case> cases{
        {{}, {"CreateSession", "ListShortcuts", all}},
        {{"read-selection"},
         {"CreateSession", "ListShortcuts", "BindShortcuts read-screen=CTRL+ALT+S,play-pause=CTRL+ALT+P"}},
        {{"read-selection", "read-screen", "play-pause"}, {"CreateSession", "ListShortcuts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bound_before));
        fresh_bus();
        std::vector<std::string> arguments;
        for (const auto& id : c.bound_before) arguments.insert(arguments.end(), {"--bound", id});
        start_portal(arguments);
        auto service = make_service();
        EXPECT_TRUE(bind_all(*service));
        EXPECT_EQ(backend_calls(), c.expected_calls);
    }
}

TEST_F(PortalGlobalShortcutsTest, ARefusedBindingFailsTheHotkeysItLeftUnbound) {
    start_portal({"--refuse", "--bound", "play-pause"});
    auto service = make_service();
    EXPECT_EQ(register_all(*service), (std::vector<bool>{false, false, true}));
    const auto refused = [&] {
        const auto outcome = service->register_hotkey(read_selection_hotkey);
        return !outcome && outcome.error().message.find("cancelled") != std::string::npos;
    };
    EXPECT_TRUE(run_main_context_until(refused)) << service->register_hotkey(read_selection_hotkey).error().message;
    EXPECT_EQ(register_all(*service), (std::vector<bool>{false, false, true}));
    // The one bound before still acts.
    control("Press", "play-pause");
    control("Release", "play-pause");
    ASSERT_TRUE(wait_for_deliveries(2));
    EXPECT_EQ(delivered_, (std::vector<Delivered>{{play_pause_hotkey, HotkeyState::pressed},
                                                  {play_pause_hotkey, HotkeyState::released}}));
}

TEST_F(PortalGlobalShortcutsTest, WithoutAGlobalShortcutsPortalNothingRegisters) {
    start_portal({}, false);
    auto service = make_service();
    EXPECT_EQ(register_all(*service), (std::vector<bool>{false, false, false}));
    // A combination the portal was never offered fails as well.
    EXPECT_FALSE(service->register_hotkey(Hotkey{modifier_control | modifier_alt, 'x'}));
}

TEST_F(PortalGlobalShortcutsTest, APressActsOnceOnItsRelease) {
    start_portal({});
    auto service = make_service();
    ASSERT_TRUE(bind_all(*service));
    control("Press", "read-selection");
    // A held chord may come again before it is let go.
    control("Press", "read-selection");
    ASSERT_TRUE(wait_for_deliveries(1));
    control("Release", "read-selection");
    ASSERT_TRUE(wait_for_deliveries(2));
    control("Press", "read-screen");
    control("Release", "read-screen");
    ASSERT_TRUE(wait_for_deliveries(4));
    EXPECT_EQ(delivered_, (std::vector<Delivered>{{read_selection_hotkey, HotkeyState::pressed},
                                                  {read_selection_hotkey, HotkeyState::released},
                                                  {read_screen_hotkey, HotkeyState::pressed},
                                                  {read_screen_hotkey, HotkeyState::released}}));
}

TEST_F(PortalGlobalShortcutsTest, AReleaseThatNeverComesActsOnceAfterTheBound) {
    start_portal({});
    auto service = make_service(std::chrono::milliseconds(100));
    ASSERT_TRUE(bind_all(*service));
    control("Press", "read-selection");
    ASSERT_TRUE(wait_for_deliveries(2));
    // Too late: the press already acted. A later press still does.
    control("Release", "read-selection");
    control("Press", "play-pause");
    control("Release", "play-pause");
    ASSERT_TRUE(run_main_context_until([&] {
        return !delivered_.empty() && delivered_.back() == Delivered{play_pause_hotkey, HotkeyState::released};
    }));
    EXPECT_EQ(delivered_, (std::vector<Delivered>{{read_selection_hotkey, HotkeyState::pressed},
                                                  {read_selection_hotkey, HotkeyState::released},
                                                  {play_pause_hotkey, HotkeyState::pressed},
                                                  {play_pause_hotkey, HotkeyState::released}}));
}

TEST_F(PortalGlobalShortcutsTest, RegistrationDoesNotWaitForTheUsersAnswer) {
    start_portal({"--hold-bind"});
    auto service = make_service();
    // The dialog is still open: nothing is bound yet, and nobody waited.
    EXPECT_EQ(register_all(*service), (std::vector<bool>{false, false, false}));
    const auto waiting = service->register_hotkey(read_screen_hotkey);
    ASSERT_FALSE(waiting);
    EXPECT_NE(waiting.error().message.find("waiting"), std::string::npos) << waiting.error().message;
    // The request travels through the frontend; the answer comes once the
    // dialog is up.
    ASSERT_TRUE(run_main_context_until([&] { return backend_calls().size() == 3; }))
        << testing::PrintToString(backend_calls());
    control("AnswerBind");
    EXPECT_TRUE(run_main_context_until([&] { return register_all(*service) == std::vector<bool>{true, true, true}; }));
    control("Press", "play-pause");
    control("Release", "play-pause");
    ASSERT_TRUE(wait_for_deliveries(2));
    EXPECT_EQ(delivered_, (std::vector<Delivered>{{play_pause_hotkey, HotkeyState::pressed},
                                                  {play_pause_hotkey, HotkeyState::released}}));
}

TEST_F(PortalGlobalShortcutsTest, ARestartedPortalGetsTheSessionAgain) {
    start_portal({});
    auto service = make_service();
    ASSERT_TRUE(bind_all(*service));
    frontend_->stop();
    ASSERT_TRUE(bus_->wait_until_name_gone(DesktopPortal::bus_name));
    start_frontend();
    // Bound already: listed, not asked for again.
    const std::string bind_all =
        "BindShortcuts read-selection=CTRL+ALT+R,read-screen=CTRL+ALT+S,play-pause=CTRL+ALT+P";
    const std::vector<std::string> twice{"CreateSession", "ListShortcuts", bind_all, "CreateSession", "ListShortcuts"};
    ASSERT_TRUE(run_main_context_until([&] { return backend_calls() == twice; }))
        << testing::PrintToString(backend_calls());
    control("Press", "read-screen");
    control("Release", "read-screen");
    ASSERT_TRUE(wait_for_deliveries(2));
    EXPECT_EQ(delivered_, (std::vector<Delivered>{{read_screen_hotkey, HotkeyState::pressed},
                                                  {read_screen_hotkey, HotkeyState::released}}));
}

// What the menu would name for each of the three, in registration order.
std::vector<std::optional<std::string>> labels_of(const PortalGlobalShortcuts& service) {
    std::vector<std::optional<std::string>> labels;
    for (const Hotkey& hotkey : reading_hotkeys()) labels.push_back(service.trigger_label(hotkey));
    return labels;
}

using Labels = std::vector<std::optional<std::string>>;

TEST_F(PortalGlobalShortcutsTest, TriggerLabelsNameTheKeysTheDesktopBound) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool backend;
        Labels labels;
    };
    const Case cases[] = {
        {"bound as asked", {}, true, {"Ctrl+Alt+R", "Ctrl+Alt+S", "Ctrl+Alt+P"}},
        {"bound before, as asked in other words, to other keys and to none",
         {"--bound", "read-selection=<Control><Alt>r", "--bound", "read-screen=Meta+Shift+S", "--bound",
          "play-pause="},
         true,
         {"Ctrl+Alt+R", "Meta+Shift+S", std::nullopt}},
        {"refused, but for one bound before", {"--refuse", "--bound", "play-pause=Ctrl+Alt+P"}, true,
         {std::nullopt, std::nullopt, "Ctrl+Alt+P"}},
        {"no GlobalShortcuts portal", {}, false, {std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bus();
        start_portal(c.arguments, c.backend);
        auto service = make_service();
        register_all(*service);
        // Settled once the bind was answered (or there was none to make).
        ASSERT_TRUE(run_main_context_until([&] {
            const auto outcome = service->register_hotkey(read_selection_hotkey);
            return outcome || outcome.error().message.find("waiting") == std::string::npos;
        }));
        EXPECT_EQ(labels_of(*service), c.labels);
    }
}

TEST_F(PortalGlobalShortcutsTest, TriggerLabelsFollowTheDesktopsAnswerAndTheUsersChanges) {
    start_portal({"--hold-bind"});
    auto service = make_service();
    int changes = 0;
    service->on_triggers_changed([&] { ++changes; });
    register_all(*service);
    EXPECT_EQ(labels_of(*service), (Labels{std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(run_main_context_until([&] { return backend_calls().size() == 3; }));
    control("AnswerBind");
    ASSERT_TRUE(run_main_context_until([&] { return changes == 1; }));
    EXPECT_EQ(labels_of(*service), (Labels{"Ctrl+Alt+R", "Ctrl+Alt+S", "Ctrl+Alt+P"}));

    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), backend_name, DesktopPortal::object_path,
                                                  control_interface, "ChangeTrigger",
                                                  g_variant_new("(ss)", "read-screen", "Ctrl+F12"), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    ASSERT_TRUE(reply) << error->message;
    ASSERT_TRUE(run_main_context_until([&] { return changes == 2; }));
    EXPECT_EQ(labels_of(*service), (Labels{"Ctrl+Alt+R", "Ctrl+F12", "Ctrl+Alt+P"}));
}

// A stand-in for KDE Plasma 5.27's portal, which takes the shortcuts only
// with the session and opens its shortcut settings on BindShortcuts.
TEST_F(PortalGlobalShortcutsTest, APortalThatBindsWithTheSessionIsNeverAskedToBindAndKeepsThemAcrossStarts) {
    start_portal({"--binds-at-create-session"});
    const std::string created =
        "CreateSession token=quorvelread "
        "shortcuts=read-selection=CTRL+ALT+R,read-screen=CTRL+ALT+S,play-pause=CTRL+ALT+P";
    for (const char* start : {"first start", "start after a restart"}) {
        SCOPED_TRACE(start);
        delivered_.clear();
        // Each start is a client of its own on the bus.
        auto connection = bus_->connect();
        ASSERT_TRUE(connection);
        auto service = make_service(never, connection.get());
        // Bound with the session: nothing to wait for.
        EXPECT_EQ(register_all(*service), (std::vector<bool>{true, true, true}));
        EXPECT_EQ(labels_of(*service), (Labels{"Ctrl+Alt+R", "Ctrl+Alt+S", "Ctrl+Alt+P"}));
        control("Press", "play-pause");
        control("Release", "play-pause");
        ASSERT_TRUE(wait_for_deliveries(2));
        EXPECT_EQ(delivered_, (std::vector<Delivered>{{play_pause_hotkey, HotkeyState::pressed},
                                                      {play_pause_hotkey, HotkeyState::released}}));
        service->release();
    }
    // The same component both times, and no BindShortcuts: it would open the
    // desktop's shortcut settings.
    EXPECT_EQ(backend_calls(), (std::vector<std::string>{created, "ListShortcuts", created, "ListShortcuts"}));
}

// The same stand-in, the user having taken one shortcut's keys away in the
// settings: only that one is asked for, the others act at once.
TEST_F(PortalGlobalShortcutsTest, APortalThatBindsWithTheSessionIsAskedOnlyForWhatItLeftUnbound) {
    start_portal({"--binds-at-create-session", "--unbind-after-create", "read-screen"});
    auto service = make_service();
    EXPECT_EQ(register_all(*service), (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(run_main_context_until([&] { return backend_calls().size() == 3; }))
        << testing::PrintToString(backend_calls());
    EXPECT_EQ(backend_calls().back(), "BindShortcuts read-screen=CTRL+ALT+S (opens the shortcut settings)");
    // It binds nothing there and says so: the entry stays without keys.
    ASSERT_TRUE(run_main_context_until([&] {
        const auto outcome = service->register_hotkey(read_screen_hotkey);
        return !outcome && outcome.error().message.find("waiting") == std::string::npos;
    }));
    EXPECT_EQ(labels_of(*service), (Labels{"Ctrl+Alt+R", std::nullopt, "Ctrl+Alt+P"}));
}

TEST(PreferredTrigger, SpellsTheHotkeyInTheFreedesktopTriggerFormat) {
    struct Case {
        Hotkey hotkey;
        const char* trigger;
    };
    const Case cases[] = {
        {read_selection_hotkey, "CTRL+ALT+R"},
        {read_screen_hotkey, "CTRL+ALT+S"},
        {play_pause_hotkey, "CTRL+ALT+P"},
        {{modifier_shift | modifier_super, 'x'}, "SHIFT+LOGO+X"},
    };
    for (const auto& c : cases) EXPECT_EQ(preferred_trigger(c.hotkey), c.trigger);
}

}  // namespace
}  // namespace quorvel::gtk
