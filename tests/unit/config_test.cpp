#include <gtest/gtest.h>

#include "app/build_values.h"
#include "app/built_in_config.h"

namespace quorvel {
namespace {

TEST(BuiltInConfig, CarriesTheCompiledInValues) {
    const auto config = build_config();
    ASSERT_TRUE(config.has_value()) << config.error().message;

    EXPECT_EQ(config->identity.name, "Quorvel Read");
    EXPECT_EQ(config->identity.version_text, "0.1.1");
    EXPECT_EQ(config->identity.version, (SemVer{0, 1, 1, {}, {}}));
    EXPECT_EQ(config->identity.identifier, "app.quorvelread.desktop");
    EXPECT_EQ(config->identity.package_description, "Quorvel Read for Windows");
    EXPECT_EQ(config->identity.package_name, "quorvel-read-desktop");
    EXPECT_EQ(config->identity.authors, "");

    const auto& window = config->window;
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Quorvel Read");
    EXPECT_EQ(window.url.text, build_values().reader_url);
    EXPECT_EQ(window.url.path, "/");
    EXPECT_EQ(window.size.width, 480);
    EXPECT_EQ(window.size.height, 760);
    EXPECT_EQ(window.min_size.width, 360);
    EXPECT_EQ(window.min_size.height, 480);
    EXPECT_FALSE(window.max_size.has_value());
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.centered);
    EXPECT_TRUE(window.created_at_start && window.resizable && window.focus && window.decorations);
    EXPECT_TRUE(window.minimizable && window.maximizable && window.closable);
    EXPECT_EQ(window.browser_arguments,
              "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
              "--autoplay-policy=no-user-gesture-required");

    EXPECT_EQ(config->page_access.enabled_grants, (std::vector<std::string>{"default"}));
    EXPECT_TRUE(config->page_access.allowed_commands.empty());
    EXPECT_FALSE(config->page_access.script_interface_global);

    ASSERT_EQ(config->updater.endpoints.size(), 1u);
    EXPECT_EQ(config->updater.endpoints[0].text, build_values().update_endpoint);
    EXPECT_EQ(config->updater.endpoints[0].path, "/latest.json");
    EXPECT_EQ(config->updater.public_key, build_values().update_public_key);
    EXPECT_EQ(config->updater.public_key.size(), 152u);
    EXPECT_EQ(config->updater.install_mode, InstallMode::passive);
    // A build given no update time limits has the release's.
    EXPECT_EQ(config->updater.manifest_time_limit, std::chrono::seconds(60));
    EXPECT_EQ(config->updater.package_time_floor, std::chrono::seconds(120));
    EXPECT_EQ(config->extra_ca_pem, build_values().extra_ca_pem);
}

}  // namespace
}  // namespace quorvel
