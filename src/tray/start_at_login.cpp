#include "tray/start_at_login.h"

namespace quorvel {
namespace {

using Kind = StoreError::Kind;

std::unexpected<Error> store_failure(const StoreError& error) {
    return fail("start at login: " + error.message);
}

const StartAtLoginService* service_of(const AppHandle& app) {
    const StartAtLoginService* service = app->start_at_login();
    return service != nullptr && service->store ? service : nullptr;
}

std::unexpected<Error> unavailable() { return fail("start at login is not available here"); }

// A missing place or entry simply means "not registered there".
std::expected<bool, StoreError> registered_in(const StartAtLoginService& service, StoreScope scope) {
    const auto found = service.store->find_registration(scope, service.settings);
    if (found) return true;
    if (found.error().kind == Kind::not_found) return false;
    return std::unexpected(found.error());
}

// No verdict recorded counts as allowed.
std::expected<bool, StoreError> approved_in(const StartAtLoginService& service, StoreScope scope) {
    const auto approval = service.store->read_approval(scope, service.settings);
    if (approval) return *approval == Approval::approved;
    if (approval.error().kind == Kind::not_found) return true;
    return std::unexpected(approval.error());
}

StoreOutcome register_in(const StartAtLoginService& service, StoreScope scope) {
    if (auto written = service.store->write_registration(scope, service.settings); !written) return written;
    // A scope that keeps no approvals has nothing to switch back on.
    auto approved = service.store->write_approval(scope, service.settings);
    if (!approved && approved.error().kind != Kind::not_found) return approved;
    return {};
}

}  // namespace

std::expected<bool, Error> is_start_with_windows_enabled(const AppHandle& app) {
    const StartAtLoginService* service = service_of(app);
    if (service == nullptr) return unavailable();

    // Only the registration's existence counts, not what it launches.
    const auto for_machine = registered_in(*service, StoreScope::machine);
    if (!for_machine) return store_failure(for_machine.error());
    if (!*for_machine) {
        const auto for_user = registered_in(*service, StoreScope::user);
        if (!for_user) return store_failure(for_user.error());
        if (!*for_user) return false;
    }
    for (const StoreScope scope : {StoreScope::machine, StoreScope::user}) {
        const auto approved = approved_in(*service, scope);
        if (!approved) return store_failure(approved.error());
        if (!*approved) return false;
    }
    return true;
}

Outcome enable_start_with_windows(const AppHandle& app) {
    const StartAtLoginService* service = service_of(app);
    if (service == nullptr) return unavailable();

    // Registering for the machine needs administrator rights; an ordinary
    // account lands in its own scope.
    const auto for_machine = register_in(*service, StoreScope::machine);
    if (for_machine) return {};
    if (for_machine.error().kind != Kind::access_denied) return store_failure(for_machine.error());
    if (auto for_user = register_in(*service, StoreScope::user); !for_user) return store_failure(for_user.error());
    return {};
}

Outcome disable_start_with_windows(const AppHandle& app) {
    const StartAtLoginService* service = service_of(app);
    if (service == nullptr) return unavailable();

    const auto from_machine = service->store->remove_registration(StoreScope::machine, service->settings);
    if (!from_machine && from_machine.error().kind == Kind::other) return store_failure(from_machine.error());
    const auto from_user = service->store->remove_registration(StoreScope::user, service->settings);
    if (!from_user && from_user.error().kind != Kind::not_found) return store_failure(from_user.error());
    return {};
}

bool toggle_start_with_windows(const AppHandle& app) {
    // Nothing can be registered, so the read-back rule below must not claim
    // a change.
    if (service_of(app) == nullptr) return false;
    const bool before = is_start_with_windows_enabled(app).value_or(false);
    // The state read back below tells the outcome; the reason is not shown.
    (void)(before ? disable_start_with_windows(app) : enable_start_with_windows(app));
    return is_start_with_windows_enabled(app).value_or(!before);
}

}  // namespace quorvel
