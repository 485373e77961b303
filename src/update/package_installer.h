#pragma once

#include "app/error.h"
#include "update/manifest.h"
#include "update/package.h"
#include "update/updated_by.h"

namespace quorvel {

// How this build puts a verified installer to work; one per platform.
class PackageInstaller {
public:
    virtual ~PackageInstaller() = default;

    // Decides which manifest entries are meant for this build.
    virtual InstallerKind installer_kind() const = 0;

    // Hands the installer over. Where an installer program takes over, this
    // ends the process on success; otherwise success means the new program
    // is in place and the caller restarts.
    virtual Outcome install(const Installer& installer) = 0;

    // Anything but itself when install would fail or must not run whatever
    // the package (this user may not replace the program's file).
    virtual UpdatedBy updated_by() const { return UpdatedBy::itself; }
};

}  // namespace quorvel
