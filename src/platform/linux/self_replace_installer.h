#pragma once

#include <filesystem>

#include "update/package_installer.h"

namespace quorvel::gtk {

// On Linux the package is the new executable itself. Installing replaces the
// program's file atomically (written beside it, then renamed over it); the
// caller then restarts the program.
class SelfReplaceInstaller final : public PackageInstaller {
public:
    explicit SelfReplaceInstaller(std::filesystem::path executable) : executable_(std::move(executable)) {}

    InstallerKind installer_kind() const override { return InstallerKind::linux_executable; }
    Outcome install(const Installer& installer) override;
    // A copy in a folder this user cannot write belongs to a package manager.
    UpdatedBy updated_by() const override;

private:
    const std::filesystem::path executable_;
};

}  // namespace quorvel::gtk
