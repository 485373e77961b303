#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tray/start_at_login.h"
#include "tray/tray_facility.h"

namespace quorvel::testing {

struct FakeMenuEntry : TrayMenuEntry {
    FakeMenuEntry(std::string entry_id, std::string entry_label)
        : id(std::move(entry_id)), label(std::move(entry_label)) {}
    std::string id;     // empty for a separator
    std::string label;

    Outcome set_label(std::string_view text) override {
        if (id.empty()) return fail("a separator has no label");
        label = std::string(text);
        return {};
    }
};

class FakeCheckItem final : public TrayCheckItem {
public:
    FakeCheckItem(std::string entry_id, std::string entry_label, bool initially)
        : id(std::move(entry_id)), label(std::move(entry_label)), checked(initially) {}
    std::string id;
    std::string label;
    bool checked;
    bool set_fails = false;
    std::vector<bool> set_calls;

    Outcome set_checked(bool value) override {
        set_calls.push_back(value);
        if (set_fails) return fail("check mark refused");
        checked = value;
        return {};
    }
};

struct FakeMenu : TrayMenu {
    std::vector<std::shared_ptr<TrayMenuEntry>> entries;
};

struct FakeImage : TrayImage {};

// Records every creation as "kind:id" ("item:open", "check:autostart",
// "separator", "menu", "icon:main"); the call named by fail_at fails.
class FakeTray final : public TrayFacility {
public:
    std::vector<std::string> calls;
    std::string fail_at;
    bool has_default_icon = true;
    std::string check_label = "Start at login";
    std::optional<TrayIconOptions> icon;  // what create_tray_icon was given
    std::vector<std::weak_ptr<TrayMenuEntry>> created;

    std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_item(std::string_view id,
                                                                     std::string_view label) override {
        if (auto refused = record("item:" + std::string(id)); !refused) return std::unexpected(refused.error());
        return keep(std::make_shared<FakeMenuEntry>(std::string(id), std::string(label)));
    }
    std::expected<std::shared_ptr<TrayCheckItem>, Error> create_check_item(std::string_view id,
                                                                           std::string_view label,
                                                                           bool checked) override {
        if (auto refused = record("check:" + std::string(id)); !refused) return std::unexpected(refused.error());
        auto item = std::make_shared<FakeCheckItem>(std::string(id), std::string(label), checked);
        created.push_back(item);
        return item;
    }
    std::expected<std::shared_ptr<TrayMenuEntry>, Error> create_separator() override {
        if (auto refused = record("separator"); !refused) return std::unexpected(refused.error());
        return keep(std::make_shared<FakeMenuEntry>("", ""));
    }
    std::expected<std::shared_ptr<TrayMenu>, Error> create_menu(
        std::vector<std::shared_ptr<TrayMenuEntry>> entries) override {
        if (auto refused = record("menu"); !refused) return std::unexpected(refused.error());
        auto menu = std::make_shared<FakeMenu>();
        menu->entries = std::move(entries);
        return menu;
    }
    std::shared_ptr<const TrayImage> default_window_icon() override {
        calls.push_back("default_icon");
        if (!has_default_icon) return nullptr;
        return std::make_shared<FakeImage>();
    }
    Outcome create_tray_icon(TrayIconOptions options) override {
        if (auto refused = record("icon:" + options.id); !refused) return refused;
        icon = std::move(options);
        return {};
    }
    std::string start_at_login_label() const override { return check_label; }

private:
    Outcome record(std::string call) {
        const bool refuse = call == fail_at;
        calls.push_back(std::move(call));
        if (refuse) return fail(fail_at + " refused");
        return {};
    }
    std::shared_ptr<TrayMenuEntry> keep(std::shared_ptr<TrayMenuEntry> entry) {
        created.push_back(entry);
        return entry;
    }
};

// One scope of a start-at-login store, registry-like: a registration and,
// beside it, an optional approval record in a place that may not exist.
struct FakeScope {
    std::string registered;                 // the program path it launches; empty: none
    bool approvals_kept = true;             // the place for approvals exists
    std::optional<Approval> approval;       // no record yet
    bool writable = true;                   // false: writes are access denied
    bool operator==(const FakeScope&) const = default;
};

// Records each call as "operation:scope". A fault keyed "operation:scope"
// hits every such call, one keyed "operation:scope#n" only the n-th.
class FakeStartAtLoginStore final : public StartAtLoginStore {
public:
    FakeScope machine;
    FakeScope user;
    std::map<std::string, StoreError::Kind> faults;
    std::vector<std::string> journal;

    StoreOutcome find_registration(StoreScope scope, const StartAtLoginSettings&) override {
        if (auto fault = enter("find", scope); !fault) return fault;
        if (at(scope).registered.empty()) return refuse(StoreError::Kind::not_found);
        return {};
    }
    std::expected<Approval, StoreError> read_approval(StoreScope scope, const StartAtLoginSettings&) override {
        if (auto fault = enter("approval", scope); !fault) return std::unexpected(fault.error());
        const FakeScope& place = at(scope);
        if (!place.approvals_kept || !place.approval) return refuse(StoreError::Kind::not_found);
        return *place.approval;
    }
    StoreOutcome write_registration(StoreScope scope, const StartAtLoginSettings& settings) override {
        if (auto fault = enter("register", scope); !fault) return fault;
        if (!at(scope).writable) return refuse(StoreError::Kind::access_denied);
        at(scope).registered = settings.program_path;
        return {};
    }
    StoreOutcome write_approval(StoreScope scope, const StartAtLoginSettings&) override {
        if (auto fault = enter("approve", scope); !fault) return fault;
        FakeScope& place = at(scope);
        if (!place.approvals_kept) return refuse(StoreError::Kind::not_found);
        if (!place.writable) return refuse(StoreError::Kind::access_denied);
        place.approval = Approval::approved;
        return {};
    }
    StoreOutcome remove_registration(StoreScope scope, const StartAtLoginSettings&) override {
        if (auto fault = enter("remove", scope); !fault) return fault;
        FakeScope& place = at(scope);
        if (!place.writable) return refuse(StoreError::Kind::access_denied);
        if (place.registered.empty()) return refuse(StoreError::Kind::not_found);
        place.registered.clear();
        return {};
    }

private:
    static std::unexpected<StoreError> refuse(StoreError::Kind kind) {
        return std::unexpected(StoreError{kind, "refused by the fake store"});
    }
    FakeScope& at(StoreScope scope) { return scope == StoreScope::machine ? machine : user; }
    StoreOutcome enter(const std::string& operation, StoreScope scope) {
        const std::string call = operation + (scope == StoreScope::machine ? ":machine" : ":user");
        journal.push_back(call);
        const auto count = std::count(journal.begin(), journal.end(), call);
        for (const std::string& key : {call, call + "#" + std::to_string(count)}) {
            if (const auto fault = faults.find(key); fault != faults.end()) return refuse(fault->second);
        }
        return {};
    }
};

}  // namespace quorvel::testing
