#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/built_in_config.h"
#include "app/error.h"
#include "tray/start_at_login.h"

namespace quorvel::gtk {

// The variables the autostart folders come from, as they were at start.
struct XdgEnvironment {
    std::optional<std::string> config_dirs;  // XDG_CONFIG_DIRS
    std::optional<std::string> config_home;  // XDG_CONFIG_HOME
    std::optional<std::string> home;         // HOME
};

XdgEnvironment read_xdg_environment();

struct AutostartFolders {
    std::filesystem::path machine;  // <first of $XDG_CONFIG_DIRS, or /etc/xdg>/autostart
    std::filesystem::path user;     // <$XDG_CONFIG_HOME, or ~/.config>/autostart; empty without a home
};

// Relative paths in the variables are ignored, as the base directory rules
// ask.
AutostartFolders autostart_folders(const XdgEnvironment& environment);

// The Exec value of a desktop entry, before the key file's own escaping of
// backslashes and control characters: the program path always quoted, an
// argument only when it holds a reserved character, and every % doubled so
// no field code is expanded. Fails for a NUL or text that is not UTF-8.
std::expected<std::string, Error> desktop_exec_command(std::string_view program_path,
                                                       std::span<const std::string> args);

// Start at login as XDG autostart entries: one desktop entry file per scope,
// the machine's folder read before the user's. The entry counts as switched
// off when it says Hidden=true or X-GNOME-Autostart-enabled=false. A
// permission refusal (EACCES, EPERM, EROFS) is access_denied. Files are
// replaced atomically, through a temporary file in the same folder.
class XdgAutostartStore final : public StartAtLoginStore {
public:
    // `file_name` names the entry in both folders; `icon` is its Icon key.
    XdgAutostartStore(AutostartFolders folders, std::string file_name, std::string icon);

    StoreOutcome find_registration(StoreScope scope, const StartAtLoginSettings& settings) override;
    std::expected<Approval, StoreError> read_approval(StoreScope scope, const StartAtLoginSettings& settings) override;
    StoreOutcome write_registration(StoreScope scope, const StartAtLoginSettings& settings) override;
    // Takes the switched-off keys out of an existing entry.
    StoreOutcome write_approval(StoreScope scope, const StartAtLoginSettings& settings) override;
    StoreOutcome remove_registration(StoreScope scope, const StartAtLoginSettings& settings) override;

private:
    std::expected<std::filesystem::path, StoreError> entry_path(StoreScope scope) const;

    AutostartFolders folders_;
    std::string file_name_;
    std::string icon_;
};

// The icon name the program's desktop entry installs.
inline constexpr std::string_view autostart_icon_name = "quorvel-read";

// The service as the Linux back-end sets it up: named after the program,
// the entry file named by its identifier, folders from the environment as
// it is now.
StartAtLoginService xdg_start_at_login_service(const AppIdentity& identity, const std::filesystem::path& executable,
                                               std::vector<std::string> launch_args);

}  // namespace quorvel::gtk
