#include "platform/windows/registry_start_at_login_store.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"
#include "tray/windows_registration.h"

namespace quorvel::win {
namespace {

using Kind = StoreError::Kind;

struct KeyClose {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyClose>;

HKEY root_of(StoreScope scope) { return scope == StoreScope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

std::string key_name(StoreScope scope, const wchar_t* path) {
    return (scope == StoreScope::machine ? "HKLM\\" : "HKCU\\") + to_utf8(path);
}

// The registry functions return their error instead of setting the last
// error.
std::unexpected<StoreError> registry_failure(LSTATUS status, const std::string& what) {
    Kind kind = Kind::other;
    if (status == ERROR_FILE_NOT_FOUND) {
        kind = Kind::not_found;
    } else if (status == ERROR_ACCESS_DENIED) {
        kind = Kind::access_denied;
    }
    return std::unexpected(StoreError{kind, what + ": " + system_message(static_cast<std::uint32_t>(status))});
}

std::expected<UniqueKey, StoreError> open_key(StoreScope scope, const wchar_t* path, REGSAM access) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(root_of(scope), path, 0, access, &key);
    if (status != ERROR_SUCCESS) return registry_failure(status, "cannot open " + key_name(scope, path));
    return UniqueKey(key);
}

std::expected<UniqueKey, StoreError> create_key(StoreScope scope, const wchar_t* path, REGSAM access) {
    HKEY key = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(root_of(scope), path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return registry_failure(status, "cannot open or create " + key_name(scope, path));
    return UniqueKey(key);
}

std::string value_name(StoreScope scope, const wchar_t* path, const StartAtLoginSettings& settings) {
    return key_name(scope, path) + "\\" + settings.name;
}

// The value's bytes; its type is not looked at, as the approval rule only
// weighs the bytes.
std::expected<std::vector<std::uint8_t>, StoreError> read_bytes(HKEY key, const std::wstring& name,
                                                                const std::string& what) {
    std::vector<std::uint8_t> bytes(64);
    for (;;) {
        auto size = static_cast<DWORD>(bytes.size());
        const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, bytes.data(), &size);
        if (status == ERROR_SUCCESS) {
            bytes.resize(size);
            return bytes;
        }
        // The value may grow between the two calls; ask again.
        if (status != ERROR_MORE_DATA) return registry_failure(status, "cannot read " + what);
        bytes.resize(size);
    }
}

}  // namespace

StoreOutcome RegistryStartAtLoginStore::find_registration(StoreScope scope, const StartAtLoginSettings& settings) {
    auto key = open_key(scope, run_key_path, KEY_READ);
    if (!key) return std::unexpected(key.error());
    const std::wstring name = to_wide(settings.name);
    const LSTATUS status = RegQueryValueExW(key->get(), name.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return registry_failure(status, "cannot read " + value_name(scope, run_key_path, settings));
    return {};
}

std::expected<Approval, StoreError> RegistryStartAtLoginStore::read_approval(StoreScope scope,
                                                                            const StartAtLoginSettings& settings) {
    auto key = open_key(scope, approval_key_path, KEY_READ);
    if (!key) return std::unexpected(key.error());
    const auto bytes = read_bytes(key->get(), to_wide(settings.name), value_name(scope, approval_key_path, settings));
    if (!bytes) return std::unexpected(bytes.error());
    return approval_from_bytes(*bytes);
}

StoreOutcome RegistryStartAtLoginStore::write_registration(StoreScope scope, const StartAtLoginSettings& settings) {
    const auto command = windows_launch_command(settings.program_path, settings.launch_args);
    if (!command) return std::unexpected(StoreError{Kind::other, command.error().message});
    // REG_SZ data counts its terminating NUL.
    const std::wstring data = to_wide(*command);
    const auto size = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));

    auto key = create_key(scope, run_key_path, KEY_READ | KEY_WRITE);
    if (!key) return std::unexpected(key.error());
    const std::wstring name = to_wide(settings.name);
    const LSTATUS status =
        RegSetValueExW(key->get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), size);
    if (status != ERROR_SUCCESS) return registry_failure(status, "cannot write " + value_name(scope, run_key_path, settings));
    return {};
}

StoreOutcome RegistryStartAtLoginStore::write_approval(StoreScope scope, const StartAtLoginSettings& settings) {
    // Windows makes the approval key when its settings first record an
    // entry; a missing key already counts as approved.
    auto key = open_key(scope, approval_key_path, KEY_WRITE);
    if (!key) return std::unexpected(key.error());
    const std::wstring name = to_wide(settings.name);
    const LSTATUS status = RegSetValueExW(key->get(), name.c_str(), 0, REG_BINARY, approved_marker.data(),
                                          static_cast<DWORD>(approved_marker.size()));
    if (status != ERROR_SUCCESS) {
        return registry_failure(status, "cannot write " + value_name(scope, approval_key_path, settings));
    }
    return {};
}

StoreOutcome RegistryStartAtLoginStore::remove_registration(StoreScope scope, const StartAtLoginSettings& settings) {
    auto key = open_key(scope, run_key_path, KEY_WRITE);
    if (!key) return std::unexpected(key.error());
    const std::wstring name = to_wide(settings.name);
    const LSTATUS status = RegDeleteValueW(key->get(), name.c_str());
    if (status != ERROR_SUCCESS) {
        return registry_failure(status, "cannot delete " + value_name(scope, run_key_path, settings));
    }
    return {};
}

StartAtLoginService registry_start_at_login_service(const AppIdentity& identity,
                                                    const std::filesystem::path& executable,
                                                    std::vector<std::string> launch_args) {
    // path::string() would go through the ANSI code page.
    return StartAtLoginService{
        {identity.name, to_utf8(executable.native()), std::move(launch_args)},
        std::make_shared<RegistryStartAtLoginStore>(),
    };
}

}  // namespace quorvel::win
