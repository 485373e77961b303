#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "update/manifest.h"
#include "update/package_installer.h"

namespace quorvel {

// Each Windows package puts a small text file of this name beside the
// program, holding the name of its kind: "msi" or "nsis". The program is
// the same file in every package; this file is what tells them apart.
inline constexpr std::string_view installer_kind_record_name = "installer-kind";

// The kind that `record` (the file's text; nullopt when there is none)
// names. No file means `without_record`, the build's own kind; a file that
// names no known kind means unknown.
InstallerKind installer_kind_from_record(std::optional<std::string_view> record, InstallerKind without_record);

// Hands every call to `inner` but answers with `kind` for the installer kind.
class InstallerOfKind final : public PackageInstaller {
public:
    InstallerOfKind(InstallerKind kind, std::shared_ptr<PackageInstaller> inner)
        : kind_(kind), inner_(std::move(inner)) {}

    InstallerKind installer_kind() const override { return kind_; }
    Outcome install(const Installer& installer) override { return inner_->install(installer); }
    UpdatedBy updated_by() const override { return inner_->updated_by(); }

private:
    const InstallerKind kind_;
    const std::shared_ptr<PackageInstaller> inner_;
};

}  // namespace quorvel
