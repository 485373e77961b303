/*
 * Checks that work meant for the main loop is posted, run in order and answered, with a fake
 * application whose queue the test empties by hand. The test thread plays the main thread, while
 * workers post through query_window_visible or run_on_main_thread. The test then decides the fate
 * of the posted work with run_posted or drop_posted, but only after it has seen the post arrive or
 * joined the workers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/main_thread.h"
#include "fakes/fake_application.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;

// Polls without a time limit, so use it only where a worker is certain to post.
void wait_for_post(FakeApplication& app) {
    while (app.pending() == 0) std::this_thread::sleep_for(1ms);
}

TEST(VisibilityQuery, OnTheMainThreadAnswersWithoutPosting) {
    auto app = std::make_shared<FakeApplication>();
    app->window.visible = true;
    EXPECT_EQ(query_window_visible(app, "main"), true);
    EXPECT_EQ(app->pending(), 0u);
    EXPECT_FALSE(query_window_visible(app, "other").has_value());
}

TEST(VisibilityQuery, FromAWorkerIsAnsweredByTheMainThread) {
    for (const bool visible : {false, true}) {
        auto app = std::make_shared<FakeApplication>();
        app->window.visible = visible;
        auto answer = std::async(std::launch::async, [app] { return query_window_visible(app, "main"); });
        wait_for_post(*app);
        EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);  // it really waits
        app->run_posted();
        EXPECT_EQ(answer.get(), visible);
    }
}

TEST(VisibilityQuery, FailsInsteadOfHangingWhenTheLoopEndsFirst) {
    auto app = std::make_shared<FakeApplication>();
    auto answer = std::async(std::launch::async, [app] { return query_window_visible(app, "main"); });
    wait_for_post(*app);
    app->drop_posted();
    const auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("ended"), std::string::npos);
}

TEST(RunOnMainThread, KeepsTheOrderOfEachThreadsCalls) {
    auto app = std::make_shared<FakeApplication>();
    std::vector<int> seen;
    constexpr int threads = 4, calls = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([app, t, &seen] {
            for (int i = 0; i < calls; ++i)
                run_on_main_thread(app, [t, i, &seen](Application&) { seen.push_back(t * 1000 + i); });
        });
    }
    for (auto& w : workers) w.join();
    // The closures run here on one thread, after the joins, so seen needs no lock.
    app->run_posted();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads * calls));
    std::vector<int> next(threads, 0);
    // Undoes t * 1000 + i: 2007 is call 7 of thread 2, so next[2] must be 7 by then. How the
    // threads interleave is left open.
    for (int value : seen) EXPECT_EQ(value % 1000, next[value / 1000]++);
}

}  // namespace
}  // namespace quorvel
