#include "update/self_update_policy.h"

namespace quorvel {
namespace {

bool turned_off(const std::optional<std::uint32_t>& value) { return value && *value != 0; }

}  // namespace

UpdatedBy windows_updated_by(InstallerKind kind, const SelfUpdatePolicy& policy) {
    if (kind == InstallerKind::msi || turned_off(policy.machine) || turned_off(policy.user))
        return UpdatedBy::administrator;
    return UpdatedBy::itself;
}

UpdatedBy PolicyGuardedInstaller::updated_by() const {
    if (const UpdatedBy inner = inner_->updated_by(); inner != UpdatedBy::itself) return inner;
    return windows_updated_by(inner_->installer_kind(), read_policy_ ? read_policy_() : SelfUpdatePolicy{});
}

}  // namespace quorvel
