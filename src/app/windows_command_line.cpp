#include "app/windows_command_line.h"

namespace quorvel {

void append_windows_argument(std::string& out, std::string_view arg, bool wrap) {
    if (wrap) out += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes mean themselves except right before a quote...
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // ...or before the closing quote.
    out.append(wrap ? backslashes * 2 : backslashes, '\\');
    if (wrap) out += '"';
}

bool windows_argument_needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos;
}

}  // namespace quorvel
