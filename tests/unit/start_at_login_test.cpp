#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_application.h"
#include "fakes/fake_tray.h"
#include "tray/start_at_login.h"

namespace quorvel {
namespace {

using testing::FakeApplication;
using testing::FakeScope;
using testing::FakeStartAtLoginStore;
using Calls = std::vector<std::string>;
using Kind = StoreError::Kind;

const std::string program = "/opt/quorvel/quorvel-read";
const std::string old_program = "/usr/local/old/quorvel-read";

enum class Op { query, enable, disable, toggle };

std::string run(Op op, const AppHandle& app) {
    switch (op) {
        case Op::query: {
            const auto state = is_start_with_windows_enabled(app);
            return state ? (*state ? "yes" : "no") : "error";
        }
        case Op::enable: return enable_start_with_windows(app) ? "ok" : "error";
        case Op::disable: return disable_start_with_windows(app) ? "ok" : "error";
        case Op::toggle: return toggle_start_with_windows(app) ? "yes" : "no";
    }
    return "?";
}

Calls join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Store calls of the common paths.
const Calls read_none = {"find:machine", "find:user"};
const Calls read_user = {"find:machine", "find:user", "approval:machine", "approval:user"};
const Calls read_machine = {"find:machine", "approval:machine", "approval:user"};
const Calls enable_user = {"register:machine", "register:user", "approve:user"};
const Calls enable_machine = {"register:machine", "approve:machine"};
const Calls disable = {"remove:machine", "remove:user"};

// A standard account may read the machine's scope but not write it.
const FakeScope standard_machine{.writable = false};

TEST(StartAtLogin, FollowsTheStoreThroughEveryPath) {
    struct Case {
        const char* name;
        FakeScope machine;
        FakeScope user;
        std::map<std::string, Kind> faults;
        std::vector<Op> ops;
        std::vector<std::string> results;
        Calls journal;
        FakeScope machine_after;
        FakeScope user_after;
    };
    const FakeScope approved_here{.registered = program, .approval = Approval::approved};
    const Case cases[] = {
        {"standard account, nothing registered", standard_machine, {}, {},
         {Op::query}, {"no"}, read_none, standard_machine, {}},
        {"standard account enables in its own scope, with the approval", standard_machine, {}, {},
         {Op::enable, Op::query}, {"ok", "yes"}, join({enable_user, read_user}), standard_machine, approved_here},
        {"toggling on then off removes the registration and keeps the approval", standard_machine, {}, {},
         {Op::toggle, Op::toggle}, {"yes", "no"},
         join({read_none, enable_user, read_user, read_user, disable, read_none}), standard_machine,
         {.approval = Approval::approved}},
        {"no place for approvals: registered counts as on, enabling writes only the registration",
         standard_machine, {.approvals_kept = false}, {},
         {Op::enable, Op::query}, {"ok", "yes"}, join({enable_user, read_user}), standard_machine,
         {.registered = program, .approvals_kept = false}},
        {"switched off by the user: off; toggling approves it again", standard_machine,
         {.registered = program, .approval = Approval::switched_off}, {},
         {Op::query, Op::toggle}, {"no", "yes"}, join({read_user, read_user, enable_user, read_user}),
         standard_machine, approved_here},
        {"switched off for the machine: off whatever the user's approval",
         {.approval = Approval::switched_off, .writable = false}, approved_here, {},
         {Op::query}, {"no"}, {"find:machine", "find:user", "approval:machine"},
         {.approval = Approval::switched_off, .writable = false}, approved_here},
        {"a stale registration for another path counts as on; toggles replace it", standard_machine,
         {.registered = old_program}, {},
         {Op::query, Op::toggle, Op::toggle}, {"yes", "no", "yes"},
         join({read_user, read_user, disable, read_none, read_none, enable_user, read_user}), standard_machine,
         approved_here},
        {"administrator registers for the machine only", {}, {}, {},
         {Op::enable, Op::query}, {"ok", "yes"}, join({enable_machine, read_machine}), approved_here, {}},
        {"administrator disables in both scopes", approved_here, {.registered = old_program}, {},
         {Op::disable, Op::query}, {"ok", "no"}, join({disable, read_none}), {.approval = Approval::approved}, {}},
        {"standard account cannot remove the machine's registration: stays on",
         {.registered = program, .writable = false}, {.registered = program}, {},
         {Op::toggle}, {"yes"}, join({read_machine, disable, read_machine}),
         {.registered = program, .writable = false}, {}},
        {"access denied everywhere: enabling fails, toggling stays off", standard_machine, {.writable = false}, {},
         {Op::enable, Op::toggle}, {"error", "no"},
         join({{"register:machine", "register:user"}, read_none, {"register:machine", "register:user"}, read_none}),
         standard_machine, {.writable = false}},
        {"machine approval denied: falls back to the user", {}, {}, {{"approve:machine", Kind::access_denied}},
         {Op::enable}, {"ok"}, {"register:machine", "approve:machine", "register:user", "approve:user"},
         {.registered = program}, approved_here},
        {"error looking in the machine's scope", standard_machine, {}, {{"find:machine", Kind::other}},
         {Op::query}, {"error"}, {"find:machine"}, standard_machine, {}},
        {"error looking in the user's scope", standard_machine, {}, {{"find:user", Kind::other}},
         {Op::query}, {"error"}, read_none, standard_machine, {}},
        {"access denied looking in the user's scope is an error too", standard_machine, {},
         {{"find:user", Kind::access_denied}}, {Op::query}, {"error"}, read_none, standard_machine, {}},
        {"error reading the machine's approval", standard_machine, approved_here,
         {{"approval:machine", Kind::other}}, {Op::query}, {"error"},
         {"find:machine", "find:user", "approval:machine"}, standard_machine, approved_here},
        {"error reading the user's approval", standard_machine, approved_here, {{"approval:user", Kind::other}},
         {Op::query}, {"error"}, read_user, standard_machine, approved_here},
        {"error writing the machine's registration: the user's is not tried", standard_machine, {},
         {{"register:machine", Kind::other}}, {Op::enable}, {"error"}, {"register:machine"}, standard_machine, {}},
        {"error writing the machine's approval: the user's is not tried", {}, {}, {{"approve:machine", Kind::other}},
         {Op::enable}, {"error"}, enable_machine, {.registered = program}, {}},
        {"error writing the user's registration", standard_machine, {}, {{"register:user", Kind::other}},
         {Op::enable}, {"error"}, {"register:machine", "register:user"}, standard_machine, {}},
        {"access denied writing the user's approval has nowhere to fall back", standard_machine, {},
         {{"approve:user", Kind::access_denied}}, {Op::enable}, {"error"}, enable_user, standard_machine,
         {.registered = program}},
        {"error removing from the machine: the user's is not tried", standard_machine, {.registered = program},
         {{"remove:machine", Kind::other}}, {Op::disable}, {"error"}, {"remove:machine"}, standard_machine,
         {.registered = program}},
        {"error removing from the user", standard_machine, {.registered = program}, {{"remove:user", Kind::other}},
         {Op::disable}, {"error"}, disable, standard_machine, {.registered = program}},
        {"access denied removing from the user", standard_machine, {.registered = program, .writable = false}, {},
         {Op::disable, Op::toggle}, {"error", "yes"}, join({disable, read_user, disable, read_user}),
         standard_machine, {.registered = program, .writable = false}},
        {"toggle: an unreadable state counts as off", standard_machine, {}, {{"find:machine#1", Kind::other}},
         {Op::toggle}, {"yes"}, join({{"find:machine"}, enable_user, read_user}), standard_machine, approved_here},
        {"toggle on: an unreadable result counts as on", standard_machine, {}, {{"find:machine#2", Kind::other}},
         {Op::toggle}, {"yes"}, join({read_none, enable_user, {"find:machine"}}), standard_machine, approved_here},
        {"toggle off: an unreadable result counts as off", standard_machine, approved_here,
         {{"find:machine#2", Kind::other}}, {Op::toggle}, {"no"}, join({read_user, disable, {"find:machine"}}),
         standard_machine, {.approval = Approval::approved}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<FakeStartAtLoginStore>();
        store->machine = c.machine;
        store->user = c.user;
        store->faults = c.faults;
        const StartAtLoginService service{{"Quorvel Read", program, {"--hidden"}}, store};
        auto app = std::make_shared<FakeApplication>();
        app->start_at_login_service = &service;

        std::vector<std::string> results;
        for (const Op op : c.ops) results.push_back(run(op, app));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(store->journal, c.journal);
        EXPECT_EQ(store->machine, c.machine_after);
        EXPECT_EQ(store->user, c.user_after);
    }
}

TEST(StartAtLogin, WithoutAServiceNothingIsRegisteredOrClaimed) {
    auto app = std::make_shared<FakeApplication>();
    EXPECT_EQ(run(Op::query, app), "error");
    EXPECT_EQ(run(Op::enable, app), "error");
    EXPECT_EQ(run(Op::disable, app), "error");
    EXPECT_EQ(run(Op::toggle, app), "no");

    const StartAtLoginService without_store{{"Quorvel Read", program, {"--hidden"}}, nullptr};
    app->start_at_login_service = &without_store;
    EXPECT_EQ(run(Op::query, app), "error");
    EXPECT_EQ(run(Op::toggle, app), "no");
}

}  // namespace
}  // namespace quorvel
