#include "app/built_in_config.h"

#include "app/build_values.h"

namespace quorvel {

std::expected<BuiltInConfig, Error> build_config() {
    const BuildValues values = build_values();

    constexpr std::string_view version_text = "0.1.1";
    auto version = SemVer::parse(version_text);
    if (!version) return fail("compiled-in version: " + version.error().message);

    auto reader_url = Url::parse(values.reader_url);
    if (!reader_url) return fail("reader page address: " + reader_url.error().message);
    auto endpoint = Url::parse(values.update_endpoint);
    if (!endpoint) return fail("update endpoint: " + endpoint.error().message);

    BuiltInConfig config;
    config.identity = AppIdentity{
        .name = "Quorvel Read",
        .version = *std::move(version),
        .version_text = std::string(version_text),
        .identifier = std::string(application_identifier),
        .package_description = "Quorvel Read for Windows",
        .package_name = "quorvel-read-desktop",
        .authors = "",
    };
    config.window = WindowDefinition{
        .label = "main",
        .url = *std::move(reader_url),
        .title = "Quorvel Read",
        .size = {480, 760},
        .min_size = {360, 480},
        .max_size = std::nullopt,
        .browser_arguments = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                             "--autoplay-policy=no-user-gesture-required",
        .page_retry = {.first = values.page_retry_first, .cap = values.page_retry_cap},
        .runtime_update_idle = values.runtime_update_idle,
    };
    config.page_access.enabled_grants = {"default"};
    config.local_content_folder = "../public";
    config.updater = UpdaterSettings{
        .endpoints = {*std::move(endpoint)},
        .public_key = std::string(values.update_public_key),
        .install_mode = InstallMode::passive,
        .manifest_time_limit = values.update_manifest_time_limit,
        .package_time_floor = values.update_package_time_floor,
    };
    config.extra_ca_pem = std::string(values.extra_ca_pem);
    return config;
}

}  // namespace quorvel
