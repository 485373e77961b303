#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/reader_page_retry.h"
#include "app/semver.h"
#include "app/url.h"

namespace quorvel {

// Names the instance lock, the hand-over channel and the per-user folders.
// The launcher needs it before anything else is loaded, so it stands alone.
inline constexpr std::string_view application_identifier = "app.quorvelread.desktop";

struct AppIdentity {
    std::string name;
    SemVer version;
    std::string version_text;
    std::string identifier;
    std::string package_description;
    std::string package_name;
    std::string authors;
};

struct WindowSize {
    int width = 0;
    int height = 0;
};

struct WindowDefinition {
    std::string label;
    Url url;
    std::string title;
    WindowSize size;
    WindowSize min_size;
    std::optional<WindowSize> max_size;
    bool centered = false;
    bool created_at_start = true;
    bool visible = false;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;
    // Extra command-line switches for the browser engine where it takes
    // them; engines without a command line apply the same intent through
    // their own settings (autoplay without a gesture).
    std::string browser_arguments;
    // While the fallback page stands in for the page: how long it waits
    // before the page is tried again.
    PageRetrySchedule page_retry;
    // Where the engine updates underneath a running web view (WebView2): how
    // long without an action before the web view is made again on the new
    // one, with the window hidden and no sound playing.
    std::chrono::milliseconds runtime_update_idle{std::chrono::minutes(10)};
};

// What a page may call on the native side. Nothing: the bridge runs one way.
struct PageAccess {
    std::vector<std::string> enabled_grants;
    std::vector<std::string> allowed_commands;
    bool content_security_policy = false;
    bool script_interface_global = false;
};

enum class InstallMode { passive, quiet, basic_ui };

struct UpdaterSettings {
    std::vector<Url> endpoints;
    std::string public_key;  // Base64 of the minisign public-key file
    InstallMode install_mode = InstallMode::passive;
    // How long the manifest's request may take in all, and a package's at
    // the least (it gets longer as its size needs it).
    std::chrono::milliseconds manifest_time_limit{60'000};
    std::chrono::milliseconds package_time_floor{120'000};
};

struct BuiltInConfig {
    AppIdentity identity;
    WindowDefinition window;
    PageAccess page_access;
    std::string local_content_folder;
    UpdaterSettings updater;
    // PEM of a CA trusted in addition to the system's; empty in production.
    std::string extra_ca_pem;
};

// Builds the compiled-in configuration. Fails only when a compiled-in value
// is malformed (an address or the version that does not parse).
std::expected<BuiltInConfig, Error> build_config();

}  // namespace quorvel
