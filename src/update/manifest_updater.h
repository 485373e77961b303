#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/built_in_config.h"
#include "update/http_client.h"
#include "update/package_installer.h"
#include "update/updater.h"

namespace quorvel {

// Packages are held in memory whole; a hostile or broken server must not be
// able to make that unbounded.
inline constexpr std::size_t max_package_size = std::size_t{512} << 20;
inline constexpr std::size_t max_manifest_size = std::size_t{16} << 20;

// Beside the clients' own silence check, each request of an update has a
// time limit, so a server that sends a byte now and then cannot hold an
// update check for ever (the settings give the manifest's, 60 s, and a
// package's floor, 120 s). A package gets longer when its size needs it at
// this pace, a slow line's: 8 minutes for 30 MiB, at most 2 h 16 min for
// the largest package.
inline constexpr std::uint64_t package_bytes_per_second = 64 * 1024;

// The updater: the manifest at the configured endpoint, minisign-verified
// packages, installed by the platform's installer.
class ManifestUpdater final : public Updater {
public:
    ManifestUpdater(UpdaterSettings settings, SemVer running_version, std::shared_ptr<HttpClient> http,
                    std::shared_ptr<PackageInstaller> installer);

    std::expected<std::optional<AvailableUpdate>, Error> check() override;
    std::expected<std::string, Error> download_and_verify(const AvailableUpdate& update) override;
    Outcome install(const AvailableUpdate& update, std::string package) override;
    UpdatedBy updated_by() const override { return installer_->updated_by(); }

private:
    const UpdaterSettings settings_;
    const SemVer running_version_;
    const std::shared_ptr<HttpClient> http_;
    const std::shared_ptr<PackageInstaller> installer_;
};

// User-Agent of every updater request.
std::string updater_user_agent(const SemVer& running_version);

}  // namespace quorvel
