#include "update/manifest_updater.h"

#include "update/minisign.h"

namespace quorvel {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

std::span<const unsigned char> as_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::string updater_user_agent(const SemVer& running_version) {
    return "quorvel-read-updater/" + running_version.to_string();
}

ManifestUpdater::ManifestUpdater(UpdaterSettings settings, SemVer running_version, std::shared_ptr<HttpClient> http,
                                 std::shared_ptr<PackageInstaller> installer)
    : settings_(std::move(settings)),
      running_version_(std::move(running_version)),
      http_(std::move(http)),
      installer_(std::move(installer)) {}

std::expected<std::optional<AvailableUpdate>, Error> ManifestUpdater::check() {
    if (settings_.endpoints.empty()) return fail("no update endpoint configured");
    const Url& endpoint = settings_.endpoints.front();
    if (endpoint.scheme != "https") return fail("the update endpoint is not HTTPS: " + endpoint.text);

    // A redirect must not undo the endpoint's HTTPS.
    const auto response = http_->get(endpoint, {.accept = "application/json",
                                                .max_body = max_manifest_size,
                                                .time_limit = TimeLimit{settings_.manifest_time_limit, 0},
                                                .https_only = true});
    if (!response) return fail("update check: " + response.error().message);
    if (response->status == 204) return std::nullopt;
    if (!is_success(response->status))
        return fail("no usable manifest: the endpoint answered " + std::to_string(response->status));

    const auto keys = platform_keys(installer_->installer_kind());
    return read_manifest(response->body, running_version_, keys);
}

std::expected<std::string, Error> ManifestUpdater::download_and_verify(const AvailableUpdate& update) {
    // Plain http is fetched too, and redirects to it are followed: the
    // signature, not the transport, vouches for the content.
    const auto url = Url::parse(update.url);
    if (!url) return std::unexpected(url.error());
    auto response = http_->get(*url, {.accept = "application/octet-stream",
                                      .max_body = max_package_size,
                                      .time_limit = TimeLimit{settings_.package_time_floor,
                                                                package_bytes_per_second},
                                      .https_only = false});
    if (!response) return fail("download: " + response.error().message);
    if (!is_success(response->status))
        return fail("download: the server answered " + std::to_string(response->status));

    if (auto verified = verify_update_signature(settings_.public_key, update.signature, as_bytes(response->body),
                                                update.version);
        !verified)
        return std::unexpected(verified.error());
    return std::move(response->body);
}

Outcome ManifestUpdater::install(const AvailableUpdate&, std::string package) {
    const bool linux_build = installer_->installer_kind() == InstallerKind::linux_executable;
    auto installer = extract_installer(as_bytes(package), linux_build);
    if (!installer) return std::unexpected(installer.error());
    package = {};  // the extracted copy is all that is needed from here
    return installer_->install(*installer);
}

}  // namespace quorvel
