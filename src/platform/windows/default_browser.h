#pragma once

#include <string>

#include "app/error.h"

namespace quorvel::win {

// Opens an address with the desktop's handler of its scheme: a web address
// in the user's default browser, a mail address in the mail program. The
// caller has checked the address. The program's own definition uses the
// shell (shell_execute_browser.cpp); the test build links one that writes
// the address down instead.
Outcome open_in_default_browser(const std::wstring& address);

}  // namespace quorvel::win
