#include "platform/windows/private_directory.h"

#include <windows.h>

#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {

std::expected<bool, Error> make_private_directory(const std::filesystem::path& dir) {
    // No security descriptor of our own: the new folder inherits the ACL of
    // the user's %TEMP% (inside the user's profile), which grants access to
    // the user, SYSTEM and administrators only.
    if (CreateDirectoryW(dir.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    return fail_code("cannot create " + to_utf8(dir.native()), error);
}

}  // namespace quorvel::win
