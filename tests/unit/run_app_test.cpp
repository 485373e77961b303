/*
 * Exercises start-up in two separate halves. run_app is driven with a builder that logs the calls
 * made on it, so the tests can compare order, arguments, exit status and error text without a real
 * application. on_setup is called directly on a fake application, and its effects are read back
 * from the fake's window calls and background queue and from the fake tray. In both halves a test
 * sets the wanted outcome on the fakes first, makes one call, then inspects what they recorded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "app/run_app.h"
#include "fakes/fake_application.h"
#include "fakes/fake_tray.h"

namespace quorvel {
namespace {

using testing::FakeApplication;
using Calls = std::vector<std::string>;

// Records how the program puts itself together; build() and run() succeed
// or fail as told.
class RecordingBuilder final : public AppBuilder {
public:
    Calls calls;
    std::vector<std::string> autostart_args;
    // The two handlers are stored but not called by these tests, so the run_app cases do not reach
    // on_setup through the builder.
    SetupHook setup;
    WindowEventHandler window_events;
    std::optional<Error> build_error;
    // Starts as a successful run with exit status 0; a case overrides it before calling run_app.
    std::expected<int, Error> run_result = 0;
    std::vector<std::string> built_with_args;

    void register_single_instance(SecondInstanceHandler) override { calls.push_back("single_instance"); }
    void register_autostart(std::vector<std::string> args) override {
        calls.push_back("autostart");
        autostart_args = std::move(args);
    }
    void register_updater() override { calls.push_back("updater"); }
    void register_hotkeys(HotkeyHandler) override { calls.push_back("hotkeys"); }
    void set_setup_hook(SetupHook hook) override {
        calls.push_back("setup_hook");
        setup = std::move(hook);
    }
    void add_window_event_handler(WindowEventHandler handler) override {
        calls.push_back("window_events");
        window_events = std::move(handler);
    }
    std::expected<std::unique_ptr<BuiltApp>, Error> build(BuiltInConfig, std::vector<std::string> args) override {
        // Logged before the failure check, so a build that fails still appears in calls.
        calls.push_back("build");
        built_with_args = std::move(args);
        if (build_error) return std::unexpected(*build_error);
        // The result is copied into the built app here, so changing run_result after build() has
        // no effect on what run() returns.
        return std::make_unique<Built>(run_result);
    }

private:
    struct Built final : BuiltApp {
        explicit Built(std::expected<int, Error> result) : result_(std::move(result)) {}
        std::expected<int, Error> run() override { return result_; }
        std::expected<int, Error> result_;
    };
};

TEST(RunApp, RegistersServicesAndHandlersInOrderBeforeBuilding) {
    RecordingBuilder builder;
    std::ostringstream errors;
    EXPECT_EQ(run_app(builder, {"quorvel-read", "--hidden"}, errors), 0);
    EXPECT_EQ(builder.calls, (Calls{"single_instance", "autostart", "updater", "hotkeys", "setup_hook",
                                    "window_events", "build"}));
    // Autostart gets just the flag, without the program path, while build() below gets the full
    // argument list.
    EXPECT_EQ(builder.autostart_args, (std::vector<std::string>{"--hidden"}));
    EXPECT_EQ(builder.built_with_args, (std::vector<std::string>{"quorvel-read", "--hidden"}));
    EXPECT_TRUE(errors.str().empty());
}

TEST(RunApp, ExitStatusAndMessageFollowTheOutcome) {
    struct Case {
        std::optional<Error> build_error;
        std::expected<int, Error> run_result;
        int status;
        std::string message;
    };
    // A status from a completed run passes through untouched, as with 7. An error from either
    // build() or run() gives 101 and one line made of a fixed prefix, the error's message and a
    // newline.
    const Case cases[] = {
        {std::nullopt, 0, 0, ""},
        {std::nullopt, 7, 7, ""},
        {Error{"cannot open the X display"}, 0, 101, "Quorvel Read failed to start: cannot open the X display\n"},
        {std::nullopt, std::unexpected(Error{"tray: app icon"}), 101, "Quorvel Read failed to start: tray: app icon\n"},
    };
    for (const auto& c : cases) {
        RecordingBuilder builder;
        builder.build_error = c.build_error;
        builder.run_result = c.run_result;
        std::ostringstream errors;
        EXPECT_EQ(run_app(builder, {"quorvel-read"}, errors), c.status);
        EXPECT_EQ(errors.str(), c.message);
    }
}

TEST(HiddenStart, OnlyTheExactArgumentHidesTheWindowInAnyPosition) {
    struct Case {
        std::vector<std::string> args;
        bool shown;
    };
    // The match covers the whole argument and is case-sensitive: "--hidden=1" and "--hidden " with
    // its trailing space both leave the window shown.
    const Case cases[] = {
        {{"quorvel-read"}, true},
        {{"quorvel-read", "--hidden"}, false},
        {{"quorvel-read", "--other", "--hidden", "x"}, false},
        {{"--hidden"}, false},  // the program path is compared too
        {{"quorvel-read", "--Hidden"}, true},
        {{"quorvel-read", "-hidden"}, true},
        {{"quorvel-read", "--hidden=1"}, true},
        {{"quorvel-read", "--hidden "}, true},
        {{"quorvel-read", "hidden"}, true},
    };
    for (const auto& c : cases) {
        auto app = std::make_shared<FakeApplication>();
        testing::FakeTray tray;
        app->tray = &tray;
        app->arguments = c.args;
        ASSERT_TRUE(on_setup(app).has_value());
        // Any recorded window call counts as showing it, so a hidden start must leave the window
        // entirely untouched.
        const bool shown = !app->window.calls.empty();
        EXPECT_EQ(shown, c.shown) << ::testing::PrintToString(c.args);
        app->background.clear();  // the update check holds the application
    }
}

TEST(OnSetup, StartsTheAutomaticUpdateCheckWithoutWaitingForIt) {
    auto app = std::make_shared<FakeApplication>();
    testing::FakeTray tray;
    app->tray = &tray;
    app->arguments = {"quorvel-read"};
    ASSERT_TRUE(on_setup(app).has_value());
    EXPECT_TRUE(tray.icon.has_value());
    // One entry is still queued after on_setup has returned, which is how the test knows that
    // start-up did not wait for it.
    EXPECT_EQ(app->background.size(), 1u);
    EXPECT_EQ(app->window.calls, (Calls{"show", "unminimize", "focus"}));
    app->background.clear();  // the update check holds the application
}

TEST(OnSetup, ATrayThatCannotBeBuiltStopsStartUpBeforeTheWindowShows) {
    auto app = std::make_shared<FakeApplication>();
    testing::FakeTray tray;
    tray.has_default_icon = false;
    app->tray = &tray;
    app->arguments = {"quorvel-read"};
    // With no default icon the tray step fails, and its error must come back from on_setup. The
    // empty window and background lists below prove that neither later step had begun.
    const Outcome setup = on_setup(app);
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error().message, "app icon");
    EXPECT_TRUE(app->window.calls.empty());
    EXPECT_TRUE(app->background.empty());
}

}  // namespace
}  // namespace quorvel
