#pragma once

#include <string>
#include <string_view>

namespace quorvel::win {

// UTF-8 to UTF-16 for Win32 calls. Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);

// UTF-16 from Win32 to UTF-8. Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

}  // namespace quorvel::win
