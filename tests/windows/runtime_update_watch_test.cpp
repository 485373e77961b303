#include <gtest/gtest.h>

#include "platform/windows/runtime_update_watch.h"

namespace quorvel::win {
namespace {

using namespace std::chrono_literals;
using Clock = RuntimeUpdateWatch::Clock;

TEST(RuntimeUpdateWatch, TakesTheNewRuntimeOnlyWhenNothingCanBeLost) {
    const Clock::time_point start{};
    struct Case {
        const char* name;
        bool new_version;
        Clock::duration since_action;  // from the last action to the question
        bool visible;
        std::optional<bool> playing;
        bool due;
    };
    const Case cases[] = {
        {"nothing new", false, 11min, false, false, false},
        {"idle, hidden, silent", true, 10min, false, false, true},
        {"idle long ago", true, 3h, false, false, true},
        {"an action 9 minutes ago", true, 9min, false, false, false},
        {"the window shown", true, 11min, true, false, false},
        {"a reading playing", true, 11min, false, true, false},
        {"no answer about sound", true, 11min, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        RuntimeUpdateWatch watch(10min);
        watch.action(start);
        if (c.new_version) watch.new_version(start + 1s);
        EXPECT_EQ(watch.due(start + c.since_action, c.visible, c.playing), c.due) << c.name;
    }
}

TEST(RuntimeUpdateWatch, CountsTheIdleTimeFromTheLastActionAndWaitsAgainOnceTaken) {
    const Clock::time_point start{};
    RuntimeUpdateWatch watch(10min);
    // With no action yet, the time runs from the news.
    watch.new_version(start);
    EXPECT_FALSE(watch.due(start + 9min, false, false));
    EXPECT_TRUE(watch.due(start + 10min, false, false));
    // A page call puts it off by the whole idle time again.
    watch.action(start + 9min);
    EXPECT_FALSE(watch.due(start + 18min, false, false));
    EXPECT_TRUE(watch.due(start + 19min, false, false));
    watch.taken(start + 19min);
    EXPECT_FALSE(watch.waiting());
    EXPECT_FALSE(watch.due(start + 3h, false, false));
    // The next version waits for a quiet spell of its own.
    watch.new_version(start + 20min);
    EXPECT_FALSE(watch.due(start + 28min, false, false));
    EXPECT_TRUE(watch.due(start + 29min, false, false));
}

}  // namespace
}  // namespace quorvel::win
