#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Appends one argument to a Windows command line by the rules programs read
// it back with (CommandLineToArgvW): a double quote becomes \" and the
// backslashes right before it are doubled; other backslashes stay as they
// are. With `wrap` the argument goes between double quotes, and the
// backslashes before the closing quote are doubled too. Which arguments need
// wrapping is the caller's rule.
void append_windows_argument(std::string& out, std::string_view arg, bool wrap);

// Whether an argument must be wrapped to come back whole: it is empty or
// holds a space, a tab or a double quote.
bool windows_argument_needs_quotes(std::string_view arg);

}  // namespace quorvel
