#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "update/self_update_policy.h"

namespace quorvel {
namespace {

using Value = std::optional<std::uint32_t>;

TEST(WindowsUpdatedBy, MachineInstallsAndPoliciesLeaveUpdatesToTheAdministrator) {
    struct Case {
        InstallerKind kind;
        Value machine;
        Value user;
        UpdatedBy expected;
    };
    constexpr auto itself = UpdatedBy::itself;
    constexpr auto administrator = UpdatedBy::administrator;
    const Case cases[] = {
        // A per-user copy with no policy, or with the policy set to 0, updates itself.
        {InstallerKind::nsis, {}, {}, itself},
        {InstallerKind::nsis, 0u, 0u, itself},
        {InstallerKind::unknown, {}, {}, itself},
        // The MSI package installs for the whole machine, whatever the policy says.
        {InstallerKind::msi, {}, {}, administrator},
        {InstallerKind::msi, 0u, 0u, administrator},
        // The machine's policy covers every copy; any value but 0 turns it off.
        {InstallerKind::nsis, 1u, {}, administrator},
        {InstallerKind::nsis, 2u, 0u, administrator},
        {InstallerKind::unknown, 0xFFFFFFFFu, {}, administrator},
        // The user's policy covers that user's own copy.
        {InstallerKind::nsis, {}, 1u, administrator},
        {InstallerKind::nsis, 0u, 1u, administrator},
        {InstallerKind::unknown, {}, 1u, administrator},
    };
    for (const auto& c : cases) {
        const std::string label = "kind " + std::to_string(static_cast<int>(c.kind)) + ", machine " +
                                  (c.machine ? std::to_string(*c.machine) : "absent") + ", user " +
                                  (c.user ? std::to_string(*c.user) : "absent");
        EXPECT_EQ(windows_updated_by(c.kind, SelfUpdatePolicy{c.machine, c.user}), c.expected) << label;
    }
}

class KindOnlyInstaller final : public PackageInstaller {
public:
    KindOnlyInstaller(InstallerKind kind, UpdatedBy owner) : kind_(kind), owner_(owner) {}
    int installs = 0;
    InstallerKind installer_kind() const override { return kind_; }
    UpdatedBy updated_by() const override { return owner_; }
    Outcome install(const Installer&) override {
        ++installs;
        return {};
    }

private:
    InstallerKind kind_;
    UpdatedBy owner_;
};

// An administrator may set or clear the policy while the program runs: each
// question reads it again.
TEST(PolicyGuardedInstaller, ReadsThePolicyAtEachQuestion) {
    auto inner = std::make_shared<KindOnlyInstaller>(InstallerKind::nsis, UpdatedBy::itself);
    auto policy = std::make_shared<SelfUpdatePolicy>();
    int reads = 0;
    PolicyGuardedInstaller installer(inner, [policy, &reads] {
        ++reads;
        return *policy;
    });
    EXPECT_EQ(installer.updated_by(), UpdatedBy::itself);
    policy->machine = 1;
    EXPECT_EQ(installer.updated_by(), UpdatedBy::administrator);
    policy->machine = 0;
    policy->user = 1;
    EXPECT_EQ(installer.updated_by(), UpdatedBy::administrator);
    policy->user.reset();
    EXPECT_EQ(installer.updated_by(), UpdatedBy::itself);
    EXPECT_EQ(reads, 4);
    // Everything else is the inner installer's.
    EXPECT_EQ(installer.installer_kind(), InstallerKind::nsis);
    EXPECT_TRUE(installer.install(Installer{PackageKind::nsis, {}}).has_value());
    EXPECT_EQ(inner->installs, 1);
}

// What the inner installer already knows stands (the program's file cannot
// be replaced), whatever the policy.
TEST(PolicyGuardedInstaller, KeepsTheInnerInstallersAnswer) {
    auto inner = std::make_shared<KindOnlyInstaller>(InstallerKind::nsis, UpdatedBy::package_manager);
    PolicyGuardedInstaller installer(inner, [] { return SelfUpdatePolicy{.machine = 1, .user = {}}; });
    EXPECT_EQ(installer.updated_by(), UpdatedBy::package_manager);
}

}  // namespace
}  // namespace quorvel
