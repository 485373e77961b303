// Action arguments: what a desktop shortcut's command starts, in the running
// copy through the hand-over or in a copy it starts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/run_app.h"
#include "app/single_instance.h"
#include "fakes/fake_reading.h"
#include "fakes/fake_tray.h"
#include "reading/launch_actions.h"

namespace quorvel {
namespace {

using testing::ReadingRig;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// The && makes the script do nothing in a page that has not defined window.quorvelDesktop. This
// constant has to stay above the lists that use it, as they are initialised in order of
// definition.
const std::string page = "eval:window.quorvelDesktop && window.quorvelDesktop.";
const Calls shown = {"show", "unminimize", "focus"};
// Reading brings the window forward after the script has been sent, whereas toggle and stop below
// leave the window as it is. The lists are compared whole, so order and extra calls count.
const Calls read_text = {page + R"(readText(""))", "show", "unminimize", "focus"};
const Calls read_image = {page + R"(readImage("/9j/2Q=="))", "show", "unminimize", "focus"};
const Calls toggled = {page + "toggle()"};
const Calls stopped = {page + "stop()"};

// Arguments are matched whole and in exact case; others, such as --hidden, are passed over. The
// empty list has a row of its own because skipping the program path must not step past the end.
TEST(FindLaunchAction, OnlyAnExactArgumentAfterTheProgramPathCounts) {
    struct Case {
        Args args;
        std::optional<LaunchAction> action;
    };
    const Case cases[] = {
        {{"quorvel-read", "--read-selection"}, LaunchAction::read_selection},
        {{"quorvel-read", "--read-screen"}, LaunchAction::read_screen},
        {{"quorvel-read", "--play-pause"}, LaunchAction::play_pause},
        {{"quorvel-read", "--stop"}, LaunchAction::stop},
        {{"quorvel-read", "--hidden", "--stop"}, LaunchAction::stop},
        {{"quorvel-read", "--stop", "--read-screen"}, LaunchAction::stop},  // the first one decides
        {{"--play-pause"}, std::nullopt},                                   // the program path is not an action
        {{"quorvel-read", "--Play-Pause"}, std::nullopt},
        {{"quorvel-read", "--play-pause=1"}, std::nullopt},
        {{"quorvel-read", "-stop"}, std::nullopt},
        {{"quorvel-read", "play-pause"}, std::nullopt},
        {{"quorvel-read", "--stop "}, std::nullopt},
        {{"quorvel-read", "--hidden"}, std::nullopt},
        {{"quorvel-read"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_launch_action(c.args), c.action) << ::testing::PrintToString(c.args);
    }
}

// Without an action the list comes back unchanged. With one, all action arguments go, the others
// keep their order and --hidden is added at the end unless present: --stop --other gives --other
// --hidden.
TEST(RestartArguments, AnActionStartComesBackHiddenInsteadOfActingAgain) {
    struct Case {
        Args args;
        Args restart;
    };
    const Case cases[] = {
        {{"quorvel-read"}, {"quorvel-read"}},
        {{"quorvel-read", "--hidden"}, {"quorvel-read", "--hidden"}},
        {{"quorvel-read", "--read-selection"}, {"quorvel-read", "--hidden"}},
        {{"quorvel-read", "--play-pause", "--stop"}, {"quorvel-read", "--hidden"}},
        {{"quorvel-read", "--hidden", "--read-screen"}, {"quorvel-read", "--hidden"}},
        {{"quorvel-read", "--stop", "--other"}, {"quorvel-read", "--other", "--hidden"}},
        {{"quorvel-read", "--Stop"}, {"quorvel-read", "--Stop"}},
        {{"--stop"}, {"--stop"}},  // a program path, however odd
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(restart_arguments(c.args), c.restart) << ::testing::PrintToString(c.args);
    }
}

// The two lists separate actions that reach the window within the call from those that need a
// worker first: toggle and stop are the same in both, while reading leaves the window alone until
// its worker is done.
TEST(OnSecondInstance, AnActionArgumentRunsTheActionOtherwiseTheWindowComesForward) {
    struct Case {
        Args args;
        Calls at_once;     // window calls before any worker has run
        Calls in_the_end;  // once every worker has finished
    };
    const Case cases[] = {
        {{"quorvel-read"}, shown, shown},
        {{"quorvel-read", "--hidden"}, shown, shown},
        {{"quorvel-read", "--unknown"}, shown, shown},
        {{"quorvel-read", "--play-pause"}, toggled, toggled},
        {{"quorvel-read", "--hidden", "--play-pause"}, toggled, toggled},
        {{"quorvel-read", "--stop"}, stopped, stopped},
        {{"quorvel-read", "--read-selection"}, {}, read_text},
        {{"quorvel-read", "--read-screen"}, {}, read_image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ReadingRig rig;
        on_second_instance(rig.app, c.args, "/home/someone");
        // Has to come before settle(), after which the workers have finished and the two kinds of
        // action could no longer be told apart.
        EXPECT_EQ(rig.app->window.calls, c.at_once);
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.app->window.calls, c.in_the_end);
    }
}

// With no copy running, the shortcut's command starts the program: hidden,
// as at login, with the action waiting for the page to load.
TEST(OnSetup, AnActionArgumentStartsHiddenAndActsOnceThePageHasLoaded) {
    struct Case {
        Args args;
        Calls in_the_end;
    };
    const Case cases[] = {
        {{"quorvel-read", "--play-pause"}, toggled},
        {{"quorvel-read", "--stop"}, stopped},
        {{"quorvel-read", "--read-selection"}, read_text},
        {{"quorvel-read", "--read-screen", "--hidden"}, read_image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ReadingRig rig;
        testing::FakeTray tray;
        // on_setup receives only the application, so the tray and the arguments have to be in
        // place before the call.
        rig.app->tray = &tray;
        rig.app->arguments = c.args;
        ASSERT_TRUE(on_setup(rig.app).has_value());
        EXPECT_TRUE(rig.app->window.calls.empty()) << "the window stays hidden and the page untouched";
        // A count of one also shows that the action has put no work of its own here before the
        // page is there.
        EXPECT_EQ(rig.app->background.size(), 1u) << "the automatic update check still starts";
        rig.app->background.clear();  // the update check holds the application
        ASSERT_EQ(rig.app->after_page_load.size(), 1u);

        // Plays the part of the page load. The exchange empties the list first, so a task that
        // queued another one would not disturb this loop.
        for (auto& task : std::exchange(rig.app->after_page_load, {})) task();
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.app->window.calls, c.in_the_end);
    }
}

// A plain start and a hidden one both have to leave the queue empty; only the queue is checked
// here, not what the window does.
TEST(OnSetup, WithoutAnActionNothingWaitsForThePage) {
    for (const Args& args : {Args{"quorvel-read"}, Args{"quorvel-read", "--hidden"}}) {
        ReadingRig rig;
        testing::FakeTray tray;
        rig.app->tray = &tray;
        rig.app->arguments = args;
        ASSERT_TRUE(on_setup(rig.app).has_value());
        EXPECT_TRUE(rig.app->after_page_load.empty());
        rig.app->background.clear();
    }
}

}  // namespace
}  // namespace quorvel
