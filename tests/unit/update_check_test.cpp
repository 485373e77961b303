#include <gtest/gtest.h>

#include <memory>

#include "app/page_bridge.h"
#include "fakes/fake_application.h"
#include "update/update_check.h"

namespace quorvel {
namespace {

using testing::FakeApplication;
using Calls = std::vector<std::string>;

enum class Step { check_fails, no_update, download_fails, install_fails, install_succeeds };

// An updater whose run ends at a chosen step.
class ScriptedUpdater final : public Updater {
public:
    explicit ScriptedUpdater(Step step, UpdatedBy updated_by = UpdatedBy::itself)
        : step_(step), updated_by_(updated_by) {}
    Calls seen;

    UpdatedBy updated_by() const override { return updated_by_; }

    std::expected<std::optional<AvailableUpdate>, Error> check() override {
        seen.push_back("check");
        if (step_ == Step::check_fails) return fail("no network");
        if (step_ == Step::no_update) return std::nullopt;
        return AvailableUpdate{.version = {0, 2, 0, {}, {}}, .version_text = "0.2.0"};
    }
    std::expected<std::string, Error> download_and_verify(const AvailableUpdate&) override {
        seen.push_back("download");
        if (step_ == Step::download_fails) return fail("signature does not verify");
        return std::string("package");
    }
    Outcome install(const AvailableUpdate&, std::string package) override {
        seen.push_back("install:" + package);
        if (step_ == Step::install_fails) return fail("folder not writable");
        return {};
    }

private:
    Step step_;
    UpdatedBy updated_by_;
};

const std::string prefix = "eval:window.quorvelDesktop && window.quorvelDesktop.";
const std::string updating = prefix + "notify(\"Updating Quorvel Read to version 0.2.0\xE2\x80\xA6\")";
const std::vector<std::string> shown = {"show", "unminimize", "focus"};

Calls then_shown(Calls calls) {
    calls.insert(calls.end(), shown.begin(), shown.end());
    return calls;
}

TEST(UpdateCheck, EachOutcomeSpeaksAsItsModeSays) {
    struct Case {
        std::optional<Step> step;  // nullopt: no updater service
        bool user_initiated;
        Calls window;  // page calls and window operations, in order
        int restarts;
    };
    const std::string check_failed = prefix + std::string(check_failed_call);
    const std::string up_to_date = prefix + std::string(up_to_date_call);
    const std::string install_failed = prefix + std::string(install_failed_call);
    const Case cases[] = {
        {std::nullopt, false, {}, 0},
        {std::nullopt, true, then_shown({check_failed}), 0},
        {Step::check_fails, false, {}, 0},
        {Step::check_fails, true, then_shown({check_failed}), 0},
        {Step::no_update, false, {}, 0},
        {Step::no_update, true, then_shown({up_to_date}), 0},
        {Step::download_fails, false, {updating}, 0},
        {Step::download_fails, true, {updating, install_failed}, 0},
        {Step::install_fails, false, {updating}, 0},
        {Step::install_fails, true, {updating, install_failed}, 0},
        {Step::install_succeeds, false, {updating}, 1},
        {Step::install_succeeds, true, {updating}, 1},
    };
    for (const auto& c : cases) {
        auto app = std::make_shared<FakeApplication>();
        if (c.step) app->updater_service = std::make_shared<ScriptedUpdater>(*c.step);
        check_for_updates(app, c.user_initiated);
        const std::string label = "step " + std::to_string(c.step ? static_cast<int>(*c.step) : -1) +
                                  (c.user_initiated ? " from the tray" : " at start");
        EXPECT_EQ(app->window.calls, c.window) << label;
        EXPECT_EQ(app->restart_requests, c.restarts) << label;
    }
}

// A copy a package manager or an administrator updates: whatever the
// endpoint would offer, it neither asks nor announces; asked from the tray
// it says who updates it.
TEST(UpdateCheck, ACopyThatCannotInstallNeverChecksAndSaysWhoUpdatesIt) {
    const std::pair<UpdatedBy, std::string> owners[] = {
        {UpdatedBy::package_manager, prefix + std::string(package_manager_updates_call)},
        {UpdatedBy::administrator, prefix + std::string(administrator_updates_call)},
    };
    for (const auto& [owner, notice] : owners) {
        for (const Step step : {Step::check_fails, Step::no_update, Step::install_succeeds}) {
            for (const bool user_initiated : {false, true}) {
                auto app = std::make_shared<FakeApplication>();
                auto updater = std::make_shared<ScriptedUpdater>(step, owner);
                app->updater_service = updater;
                check_for_updates(app, user_initiated);
                const std::string label = "owner " + std::to_string(static_cast<int>(owner)) + ", step " +
                                          std::to_string(static_cast<int>(step)) +
                                          (user_initiated ? " from the tray" : " at start");
                EXPECT_TRUE(updater->seen.empty()) << label;
                EXPECT_EQ(app->window.calls, user_initiated ? then_shown({notice}) : Calls{}) << label;
                EXPECT_EQ(app->restart_requests, 0) << label;
            }
        }
    }
}

TEST(UpdateCheck, InstallsTheVerifiedBytes) {
    auto app = std::make_shared<FakeApplication>();
    auto updater = std::make_shared<ScriptedUpdater>(Step::install_succeeds);
    app->updater_service = updater;
    check_for_updates(app, false);
    EXPECT_EQ(updater->seen, (Calls{"check", "download", "install:package"}));
}

TEST(UpdateCheck, NoticesFromTheTaskThreadReachThePageBeforeTheWindow) {
    auto app = std::make_shared<FakeApplication>();
    app->updater_service = std::make_shared<ScriptedUpdater>(Step::no_update);
    std::thread([app] { check_for_updates(app, true); }).join();
    EXPECT_TRUE(app->window.calls.empty());
    app->run_posted();
    EXPECT_EQ(app->window.calls, then_shown({prefix + std::string(up_to_date_call)}));
}

}  // namespace
}  // namespace quorvel
