#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "update/manifest.h"
#include "update/package_installer.h"

namespace quorvel {

// The Windows policy that turns self-update off, as read from the machine's
// and the user's policy key (platform/windows/self_update_policy_registry.h);
// nullopt where a value is absent or not a DWORD. 0 leaves self-update on,
// any other value turns it off.
struct SelfUpdatePolicy {
    std::optional<std::uint32_t> machine;
    std::optional<std::uint32_t> user;
};

// Who updates a Windows copy that `kind` installed. The MSI package installs
// for the whole machine, under Program Files: its installer needs an
// administrator, so the copy leaves updates to them. The machine's policy
// holds for every copy, the user's for a per-user copy (the only kind it
// can still concern).
UpdatedBy windows_updated_by(InstallerKind kind, const SelfUpdatePolicy& policy);

// Hands every call to `inner` and answers updated_by from the installed
// kind and the policy, read afresh each time it is asked (an administrator
// may change it while the program runs).
class PolicyGuardedInstaller final : public PackageInstaller {
public:
    PolicyGuardedInstaller(std::shared_ptr<PackageInstaller> inner, std::function<SelfUpdatePolicy()> read_policy)
        : inner_(std::move(inner)), read_policy_(std::move(read_policy)) {}

    InstallerKind installer_kind() const override { return inner_->installer_kind(); }
    Outcome install(const Installer& installer) override { return inner_->install(installer); }
    UpdatedBy updated_by() const override;

private:
    const std::shared_ptr<PackageInstaller> inner_;
    const std::function<SelfUpdatePolicy()> read_policy_;
};

}  // namespace quorvel
