#include "update/package.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "update/zip_reader.h"

namespace quorvel {
namespace {

constexpr std::array<unsigned char, 8> msi_magic = {0xD0, 0xCF, 0x11, 0xE0,
                                                    0xA1, 0xB1, 0x1A, 0xE1};

bool starts_with(std::span<const unsigned char> bytes, std::span<const unsigned char> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool starts_with(std::span<const unsigned char> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char p, unsigned char b) { return static_cast<unsigned char>(p) == b; });
}

bool is_windows_executable(std::span<const unsigned char> b) { return starts_with(b, "MZ"); }
bool is_msi(std::span<const unsigned char> b) { return starts_with(b, msi_magic); }
bool is_elf(std::span<const unsigned char> b) { return starts_with(b, "\x7f" "ELF"); }

bool is_zip(std::span<const unsigned char> b) {
    return starts_with(b, "PK\x03\x04") || starts_with(b, "PK\x05\x06") ||
           starts_with(b, "PK\x07\x08");
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           std::ranges::equal(text.substr(text.size() - suffix.size()), suffix,
                              [](char a, char b) { return ascii_lower(a) == b; });
}

bool names_installer(std::string_view entry_name) {
    return ends_with_ignoring_case(entry_name, ".exe") ||
           ends_with_ignoring_case(entry_name, ".msi");
}

std::expected<Installer, Error> installer_from_zip(std::span<const unsigned char> package) {
    auto archive = ZipArchive::open(package);
    if (!archive) return std::unexpected(archive.error());
    const auto& entries = archive->entries();
    const auto found = std::ranges::find_if(
        entries, [](const ZipEntry& e) { return names_installer(e.name); });
    if (found == entries.end()) return fail("the update archive holds no .exe or .msi installer");

    auto bytes = archive->extract(static_cast<std::size_t>(found - entries.begin()));
    if (!bytes) return std::unexpected(bytes.error());
    // Only one level of packing: the entry must be the installer itself.
    if (is_windows_executable(*bytes)) return Installer{PackageKind::nsis, std::move(*bytes)};
    if (is_msi(*bytes)) return Installer{PackageKind::msi, std::move(*bytes)};
    return fail("the installer in the update archive is neither an executable nor an MSI package");
}

// For messages: UTF-8 on every system, where string() may fail to convert.
std::string display(const std::filesystem::path& p) {
    const auto text = p.u8string();
    return {text.begin(), text.end()};
}

std::expected<std::string, Error> random_suffix() {
    // std::random_device reports an unusable entropy source by throwing.
    try {
        std::random_device device;
        const std::uint64_t value =
            (std::uint64_t{device()} << 32) ^ std::uint64_t{device()};
        static constexpr char hex[] = "0123456789abcdef";
        std::string out;
        for (int shift = 60; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
        return out;
    } catch (const std::exception& e) {
        return fail(std::string("no random source for a temporary name: ") + e.what());
    }
}

std::expected<std::filesystem::path, Error> make_update_directory(const PrivateDirectoryMaker& make_directory) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("no temporary folder: " + ec.message());
    constexpr int attempts = 8;
    for (int i = 0; i < attempts; ++i) {
        auto suffix = random_suffix();
        if (!suffix) return std::unexpected(suffix.error());
        const std::filesystem::path dir = base / ("quorvel-read-update-" + *suffix);
        auto created = make_directory(dir);
        if (!created) return std::unexpected(created.error());
        if (*created) return dir;
    }
    return fail("could not create a new temporary folder in " + display(base));
}

}  // namespace

std::expected<Installer, Error> extract_installer(std::span<const unsigned char> package, bool linux_build) {
    if (is_windows_executable(package))
        return Installer{PackageKind::nsis, {package.begin(), package.end()}};
    if (is_msi(package)) return Installer{PackageKind::msi, {package.begin(), package.end()}};
    if (is_zip(package)) {
        if (linux_build) return fail("a ZIP package holds a Windows installer, which this copy cannot install");
        return installer_from_zip(package);
    }
    if (linux_build && is_elf(package))
        return Installer{PackageKind::linux_executable, {package.begin(), package.end()}};
    return fail("package of an unrecognised kind");
}

std::string_view installer_extension(PackageKind kind) {
    switch (kind) {
        case PackageKind::nsis: return ".exe";
        case PackageKind::msi: return ".msi";
        case PackageKind::linux_executable: return "";
    }
    return "";
}

std::expected<std::filesystem::path, Error> write_installer_file(
    const Installer& installer, const PrivateDirectoryMaker& make_private_directory) {
    if (!make_private_directory) return fail("no way to make a private folder for the installer");
    auto dir = make_update_directory(make_private_directory);
    if (!dir) return std::unexpected(dir.error());
    const std::filesystem::path file =
        *dir / ("quorvel-read-setup" + std::string(installer_extension(installer.kind)));

    const auto give_up = [&](const std::string& why) {
        std::error_code ignored;
        std::filesystem::remove_all(*dir, ignored);
        return fail("cannot write the installer to " + display(file) + ": " + why);
    };

    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return give_up("cannot open it");
        out.write(reinterpret_cast<const char*>(installer.bytes.data()),
                  static_cast<std::streamsize>(installer.bytes.size()));
        out.flush();
        out.close();
        if (!out) return give_up("write failed");
    }

    // A Linux executable is run directly and needs its execute bit.
    const auto mode = installer.kind == PackageKind::linux_executable
                          ? std::filesystem::perms::owner_all
                          : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    std::error_code ec;
    std::filesystem::permissions(file, mode, std::filesystem::perm_options::replace, ec);
    if (ec) return give_up(ec.message());
    return file;
}

}  // namespace quorvel
