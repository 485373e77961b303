#pragma once

#include "app/error.h"
#include "update/manifest.h"
#include "update/package.h"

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

    // False when this user may not replace the program's file, so that
    // install would fail whatever the package.
    virtual bool can_replace_program() const { return true; }
};

}  // namespace quorvel
