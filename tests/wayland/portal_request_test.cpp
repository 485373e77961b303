// The desktop portal's plumbing against a stand-in portal on a private bus:
// the Registry comes first and again after a restart, and a request's
// response is caught however early, late or negative it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/dbus/portal_request.h"
#include "support/private_session_bus.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

using test_support::ChildProcess;
using test_support::PrivateSessionBus;
using test_support::run_main_context_until;

constexpr const char* app_id = "app.quorvelread";

class DesktopPortalTest : public ::testing::Test {
protected:
    // What a portal's subscriptions leave to free is freed on the
    // thread's main context.
    void TearDown() override { test_support::drain_main_context(); }

    void SetUp() override {
        if (!test_support::installed("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
        std::string why;
        bus_ = PrivateSessionBus::start(folder_.path(), why);
        ASSERT_TRUE(bus_) << why;
        connection_ = bus_->connect();
        ASSERT_TRUE(connection_);
    }

    void start_stand_in(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{QUORVEL_GI_PYTHON, QUORVEL_TEST_SUPPORT_DIR "/desktop_portal_stand_in.py"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        stand_in_ = ChildProcess::start(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
        ASSERT_TRUE(stand_in_);
        ASSERT_TRUE(bus_->wait_for_name(DesktopPortal::bus_name));
    }

    void stop_stand_in() {
        stand_in_->stop();
        ASSERT_TRUE(bus_->wait_until_name_gone(DesktopPortal::bus_name));
    }

    std::vector<std::string> calls() {
        std::vector<std::string> result;
        GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), DesktopPortal::bus_name,
                                                      DesktopPortal::object_path, "app.quorvelread.test.Echo", "Calls",
                                                      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                      nullptr, nullptr));
        if (!reply) return {"(no answer)"};
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(as)", &iter);
        const gchar* call = nullptr;
        while (g_variant_iter_next(iter, "&s", &call)) result.emplace_back(call);
        g_variant_iter_free(iter);
        return result;
    }

    static std::expected<std::string, Error> ask(DesktopPortal& portal, const char* text,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto results = portal.request("app.quorvelread.test.Echo", "Ask", g_variant_new("(sa{sv})", text, nullptr),
                                      timeout);
        if (!results) return std::unexpected(results.error());
        const gchar* echoed = nullptr;
        if (!g_variant_lookup(results->get(), "text", "&s", &echoed)) return fail("no text in the results");
        return std::string(echoed);
    }

    test_support::TempFolder folder_;
    std::unique_ptr<PrivateSessionBus> bus_;
    GObjectPtr<GDBusConnection> connection_;
    std::unique_ptr<ChildProcess> stand_in_;
};

TEST_F(DesktopPortalTest, RegistersTheApplicationIdBeforeTheFirstRequest) {
    start_stand_in();
    const auto portal = DesktopPortal::on_connection(connection_.get(), app_id);
    // Answered before the call returned: caught only by listening first.
    EXPECT_EQ(ask(*portal, "hello"), "hello");
    EXPECT_EQ(ask(*portal, "again"), "again");
    EXPECT_EQ(calls(), (std::vector<std::string>{"Register app.quorvelread", "Ask hello", "Ask again"}));
}

TEST_F(DesktopPortalTest, RegistersAgainWithARestartedPortal) {
    start_stand_in();
    const auto portal = DesktopPortal::on_connection(connection_.get(), app_id);
    ASSERT_EQ(ask(*portal, "first"), "first");
    stop_stand_in();
    start_stand_in();
    // On the name's new owner alone, before any request.
    EXPECT_TRUE(run_main_context_until([&] { return calls() == std::vector<std::string>{"Register app.quorvelread"}; }))
        << testing::PrintToString(calls());
    EXPECT_EQ(ask(*portal, "second"), "second");
    EXPECT_EQ(calls(), (std::vector<std::string>{"Register app.quorvelread", "Ask second"}));
}

TEST_F(DesktopPortalTest, RegistersBeforeARequestEvenIfTheRestartWentUnseen) {
    start_stand_in();
    const auto portal = DesktopPortal::on_connection(connection_.get(), app_id);
    ASSERT_EQ(ask(*portal, "first"), "first");
    stop_stand_in();
    start_stand_in();
    // No main loop ran: the request itself sees the new owner.
    EXPECT_EQ(ask(*portal, "second"), "second");
    EXPECT_EQ(calls(), (std::vector<std::string>{"Register app.quorvelread", "Ask second"}));
}

TEST_F(DesktopPortalTest, APortalWithoutTheRegistryIsUsedAsItIs) {
    start_stand_in({"--no-registry"});
    const auto portal = DesktopPortal::on_connection(connection_.get(), app_id);
    EXPECT_EQ(ask(*portal, "hello"), "hello");
    EXPECT_EQ(calls(), (std::vector<std::string>{"Ask hello"}));
}

TEST_F(DesktopPortalTest, RequestsThatAreNotAnsweredWithSuccessFail) {
    start_stand_in();
    const auto portal = DesktopPortal::on_connection(connection_.get(), app_id);
    const auto cancelled = ask(*portal, "cancel");
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().message.find("cancelled"), std::string::npos) << cancelled.error().message;

    // Never answered: closed after the bound, which the test keeps short.
    const auto silent = ask(*portal, "silent", std::chrono::milliseconds(200));
    ASSERT_FALSE(silent);
    EXPECT_NE(silent.error().message.find("no answer"), std::string::npos) << silent.error().message;
    EXPECT_EQ(calls(), (std::vector<std::string>{"Register app.quorvelread", "Ask cancel", "Ask silent",
                                                 "Close silent"}));

    const auto unknown = portal->request("app.quorvelread.test.Missing", "Ask", g_variant_new("(sa{sv})", "x", nullptr),
                                         std::chrono::seconds(60));
    EXPECT_FALSE(unknown);
    const auto not_options = portal->request("app.quorvelread.test.Echo", "Ask", g_variant_new("(s)", "x"),
                                             std::chrono::seconds(60));
    EXPECT_FALSE(not_options);
}

TEST_F(DesktopPortalTest, NoPortalOnTheBusFailsAtOnce) {
    const auto portal = DesktopPortal::on_connection(connection_.get(), app_id);
    EXPECT_FALSE(ask(*portal, "hello"));
    EXPECT_FALSE(portal->interface_version("org.freedesktop.portal.GlobalShortcuts"));
}

TEST(PortalObjectPath, FollowsTheSendersUniqueName) {
    EXPECT_EQ(portal_object_path("request", ":1.42", "tok"), "/org/freedesktop/portal/desktop/request/1_42/tok");
    EXPECT_EQ(portal_object_path("session", ":1.7", "s_1"), "/org/freedesktop/portal/desktop/session/1_7/s_1");
    const std::string a = fresh_portal_token();
    const std::string b = fresh_portal_token();
    EXPECT_NE(a, b);
    for (char c : a + b) EXPECT_TRUE(g_ascii_isalnum(c) || c == '_') << a << " " << b;
}

}  // namespace
}  // namespace quorvel::gtk
