#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/built_in_config.h"
#include "tray/start_at_login.h"

namespace quorvel::win {

// Where the registrations live, under HKEY_LOCAL_MACHINE for the machine
// and HKEY_CURRENT_USER for the user.
inline constexpr wchar_t run_key_path[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t approval_key_path[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Start at login as Windows keeps it: a REG_SZ value in a Run key holding
// the launch command, and the REG_BINARY approval value that the Windows
// start-up settings and Task Manager use to switch it off. Reads open keys
// with KEY_READ; the Run value is written with KEY_READ | KEY_WRITE,
// creating the key; the approval is written and the Run value deleted with
// KEY_WRITE, never creating a key. ERROR_FILE_NOT_FOUND is not_found,
// ERROR_ACCESS_DENIED access_denied, anything else other.
class RegistryStartAtLoginStore final : public StartAtLoginStore {
public:
    StoreOutcome find_registration(StoreScope scope, const StartAtLoginSettings& settings) override;
    std::expected<Approval, StoreError> read_approval(StoreScope scope, const StartAtLoginSettings& settings) override;
    // Fails before touching the registry when no launch command can be
    // made from the settings.
    StoreOutcome write_registration(StoreScope scope, const StartAtLoginSettings& settings) override;
    StoreOutcome write_approval(StoreScope scope, const StartAtLoginSettings& settings) override;
    StoreOutcome remove_registration(StoreScope scope, const StartAtLoginSettings& settings) override;
};

// The service as the Windows back-end sets it up: the value named after
// the program, launching `executable` (the running program's full path)
// with `launch_args`.
StartAtLoginService registry_start_at_login_service(const AppIdentity& identity,
                                                    const std::filesystem::path& executable,
                                                    std::vector<std::string> launch_args);

}  // namespace quorvel::win
