#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/semver.h"
#include "update/available_update.h"

namespace quorvel {

// What kind of package this build installs updates from; decides which
// manifest entries fit it.
enum class InstallerKind { nsis, msi, unknown, linux_executable };

// The manifest "platforms" keys that fit `kind`, the narrowest first.
std::vector<std::string_view> platform_keys(InstallerKind kind);

// Reads an update manifest (JSON). Yields nullopt when the offered version
// is not newer than `running_version`, the update when it is, and an error
// when the manifest is malformed or has no entry under any of `keys`.
std::expected<std::optional<AvailableUpdate>, Error> read_manifest(
    std::string_view json_text, const SemVer& running_version,
    std::span<const std::string_view> keys);

}  // namespace quorvel
