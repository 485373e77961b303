#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/error.h"

namespace quorvel::win {

// The system's text for a Win32 error code, with the code itself, e.g.
// "Access is denied. (error 5)".
std::string system_message(std::uint32_t code);

// An Error for a Win32 call that just failed: "<what>: <system message>",
// taken from GetLastError.
std::unexpected<Error> fail_last_error(std::string_view what);
std::unexpected<Error> fail_code(std::string_view what, std::uint32_t code);

}  // namespace quorvel::win
