#include <windows.h>
#include <shellapi.h>

#include "platform/windows/default_browser.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {

Outcome open_in_default_browser(const std::wstring& address) {
    // The handler registered for the address's scheme (http, https or
    // mailto only: the caller checked), as a click on a link anywhere else
    // would.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return fail("the desktop could not open the address (ShellExecute " + std::to_string(result) + ")");
    return {};
}

}  // namespace quorvel::win
