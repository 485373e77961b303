#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace quorvel {

enum class PackageKind { nsis, msi, linux_executable };

struct Installer {
    PackageKind kind;
    std::vector<unsigned char> bytes;
};

// Finds the installer in a downloaded (already verified) package, judging by
// its first bytes: a Windows executable, an MSI database, or a ZIP archive
// holding one of those; an ELF executable only in a Linux build. A Linux
// build refuses a ZIP archive before unpacking it: all it could hold is a
// Windows installer, and unpacking costs up to the entry size limit.
std::expected<Installer, Error> extract_installer(std::span<const unsigned char> package, bool linux_build);

// ".exe", ".msi", or "" for a Linux executable.
std::string_view installer_extension(PackageKind kind);

// Creates `dir` as a new directory that only the current user can enter:
// true when this call made it, false when the name is taken already (the
// caller tries another), or why it could not. Each platform supplies its own.
using PrivateDirectoryMaker = std::function<std::expected<bool, Error>(const std::filesystem::path& dir)>;

// Writes the installer as "quorvel-read-setup" plus its extension into a new
// directory, made by `make_private_directory` under the system temporary
// folder, and returns the file's full path. Nothing is left behind on failure.
std::expected<std::filesystem::path, Error> write_installer_file(
    const Installer& installer, const PrivateDirectoryMaker& make_private_directory);

}  // namespace quorvel
