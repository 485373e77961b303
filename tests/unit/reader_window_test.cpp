#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/reader_window.h"
#include "fakes/fake_application.h"

namespace quorvel {
namespace {

using testing::FakeApplication;
using Calls = std::vector<std::string>;

TEST(ShowReaderWindow, ShowsRestoresAndFocusesEvenWhenAStepFails) {
    const std::vector<std::set<std::string>> failures = {
        {}, {"show"}, {"unminimize"}, {"focus"}, {"show", "unminimize", "focus"}};
    for (const auto& failing : failures) {
        auto app = std::make_shared<FakeApplication>();
        app->window.failing = failing;
        show_reader_window(app);
        EXPECT_EQ(app->window.calls, (Calls{"show", "unminimize", "focus"})) << failing.size() << " failing";
    }
}

TEST(ShowReaderWindow, DoesNothingWithoutAWindow) {
    auto app = std::make_shared<FakeApplication>();
    app->window_exists = false;
    show_reader_window(app);
    EXPECT_TRUE(app->window.calls.empty());
}

TEST(ShowReaderWindow, FromAnotherThreadWaitsForTheMainThread) {
    auto app = std::make_shared<FakeApplication>();
    std::thread([app] { show_reader_window(app); }).join();
    EXPECT_TRUE(app->window.calls.empty());
    EXPECT_EQ(app->run_posted(), 1);
    EXPECT_EQ(app->window.calls, (Calls{"show", "unminimize", "focus"}));
}

TEST(ShowReaderWindow, RetriesTheReaderPageWhenTheFallbackIsShown) {
    auto app = std::make_shared<FakeApplication>();
    app->window.fallback = true;
    show_reader_window(app);
    EXPECT_EQ(app->window.calls, (Calls{"load_reader", "show", "unminimize", "focus"}));
}

TEST(WindowEvents, CloseRequestIsVetoedAndHidesTheWindow) {
    for (const bool hide_fails : {false, true}) {
        testing::FakeWindow window;
        if (hide_fails) window.failing = {"hide"};
        WindowEvent event(WindowEventKind::close_requested);
        on_window_event(window, event);
        EXPECT_TRUE(event.close_vetoed());
        EXPECT_EQ(window.calls, (Calls{"hide"}));
    }
}

TEST(WindowEvents, FailedPageLoadPutsUpTheFallbackOnce) {
    testing::FakeWindow window;
    WindowEvent first(WindowEventKind::page_load_failed);
    on_window_event(window, first);
    EXPECT_FALSE(first.close_vetoed());
    EXPECT_EQ(window.calls, (Calls{"load_fallback"}));

    // A retry that fails while the fallback is up leaves it in place.
    window.fallback = true;
    WindowEvent again(WindowEventKind::page_load_failed);
    on_window_event(window, again);
    EXPECT_EQ(window.calls, (Calls{"load_fallback"}));
}

}  // namespace
}  // namespace quorvel
