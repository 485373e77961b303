#include "platform/windows/self_update_policy_registry.h"

#include <windows.h>

#include <string>

namespace quorvel::win {
namespace {

// A value of another type, or one that cannot be read, counts as absent:
// only what an administrator clearly set turns anything off.
std::optional<std::uint32_t> read_dword(HKEY root) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    const std::wstring key(self_update_policy_key);
    const std::wstring name(self_update_policy_value);
    if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

SelfUpdatePolicy read_self_update_policy() {
    return SelfUpdatePolicy{.machine = read_dword(HKEY_LOCAL_MACHINE), .user = read_dword(HKEY_CURRENT_USER)};
}

}  // namespace quorvel::win
