#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/page_bridge.h"
#include "app/reader_window.h"
#include "fakes/fake_application.h"

namespace quorvel {
namespace {

using testing::FakeApplication;
using Calls = std::vector<std::string>;

TEST(CallPage, EvaluatesExactlyThePrefixAndTheCall) {
    auto app = std::make_shared<FakeApplication>();
    call_page(app, "toggle()");
    call_page(app, R"(readText("a\"b"))");
    EXPECT_EQ(app->window.calls, (Calls{"eval:window.quorvelDesktop && window.quorvelDesktop.toggle()",
                                        R"(eval:window.quorvelDesktop && window.quorvelDesktop.readText("a\"b"))"}));
}

TEST(CallPage, IsLostWithoutAWindowAndIgnoresEvaluationErrors) {
    auto app = std::make_shared<FakeApplication>();
    app->window_exists = false;
    call_page(app, "stop()");
    EXPECT_TRUE(app->window.calls.empty());

    app->window_exists = true;
    app->window.failing = {"eval"};
    call_page(app, "stop()");
    show_reader_window(app);
    EXPECT_EQ(app->window.calls.size(), 4u);  // the failed evaluation did not stop the show
}

TEST(CallPage, FromAWorkerReachesThePageBeforeTheFollowingShow) {
    auto app = std::make_shared<FakeApplication>();
    std::thread([app] {
        call_page(app, "readText(\"1\")");
        call_page(app, "readText(\"2\")");
        show_reader_window(app);
    }).join();
    EXPECT_TRUE(app->window.calls.empty());
    app->run_posted();
    EXPECT_EQ(app->window.calls, (Calls{"eval:window.quorvelDesktop && window.quorvelDesktop.readText(\"1\")",
                                        "eval:window.quorvelDesktop && window.quorvelDesktop.readText(\"2\")",
                                        "show", "unminimize", "focus"}));
}

TEST(BridgeCalls, TextArgumentsAreJsonStringLiterals) {
    struct Case {
        std::string_view method;
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"readText", "", R"(readText(""))"},
        {"readText", "say \"hi\"\r\n\tnow\\", R"(readText("say \"hi\"\r\n\tnow\\"))"},
        {"readText", "\xff not UTF-8", R"(readText(""))"},  // unencodable text is sent as empty
        {"readImage", "/9j/4AAQ+/==", R"(readImage("/9j/4AAQ+/=="))"},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge_call_with_text(c.method, c.text), c.expected);
}

TEST(BridgeCalls, UpdatingNoticeEndsWithTheEllipsisCharacter) {
    EXPECT_EQ(updating_notice_call("1.2.0"), "notify(\"Updating Quorvel Read to version 1.2.0\xE2\x80\xA6\")");
}

TEST(BridgeCalls, FixedNoticesAreTheirTextsInQuotes) {
    EXPECT_EQ(screenshot_failed_call, bridge_call_with_text("notify", "Couldn't take a screenshot. Try again."));
    EXPECT_EQ(up_to_date_call, bridge_call_with_text("notify", "Quorvel Read is up to date."));
    EXPECT_EQ(check_failed_call,
              bridge_call_with_text("notify", "Couldn't check for updates. Check your internet connection."));
    EXPECT_EQ(install_failed_call,
              bridge_call_with_text("notify", "The update couldn't be installed. Try again later."));
}

}  // namespace
}  // namespace quorvel
