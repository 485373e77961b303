#pragma once

#include <string_view>

#include "update/self_update_policy.h"

namespace quorvel::win {

// Where administrators turn self-update off: a REG_DWORD of this name under
// this key of HKEY_LOCAL_MACHINE (every user) or HKEY_CURRENT_USER (this
// user), where Group Policy, Intune and `reg add` put policies.
inline constexpr std::wstring_view self_update_policy_key = L"Software\\Policies\\Quorvel\\Quorvel Read";
inline constexpr std::wstring_view self_update_policy_value = L"DisableSelfUpdate";

// Both values as they are now; any thread.
SelfUpdatePolicy read_self_update_policy();

}  // namespace quorvel::win
