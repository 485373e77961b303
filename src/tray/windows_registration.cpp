#include "tray/windows_registration.h"

#include <algorithm>

namespace quorvel {
namespace {

bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos;
}

// The rules of CommandLineToArgvW: backslashes are literal unless they
// precede a double quote, so only those runs (and the run before the closing
// quote) are doubled.
void append_quoted(std::string& out, std::string_view arg) {
    out += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
}

}  // namespace

std::expected<std::string, Error> windows_launch_command(std::string_view program_path,
                                                         std::span<const std::string> args) {
    if (program_path.size() >= 2 && program_path.front() == '"' && program_path.back() == '"') {
        program_path = program_path.substr(1, program_path.size() - 2);
    }
    if (program_path.empty()) return fail("launch command: the program path is empty");
    if (program_path.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos)
        return fail("launch command: the program path contains a double quote or NUL");

    std::string command;
    command += '"';
    command += program_path;
    command += '"';
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) return fail("launch command: an argument contains NUL");
        command += ' ';
        if (needs_quotes(arg)) {
            append_quoted(command, arg);
        } else {
            command += arg;
        }
    }
    return command;
}

Approval approval_from_bytes(std::span<const std::uint8_t> value) {
    if (value.size() < 8) return Approval::approved;
    const auto tail = value.last(8);
    return std::ranges::all_of(tail, [](std::uint8_t byte) { return byte == 0; }) ? Approval::approved
                                                                                   : Approval::switched_off;
}

}  // namespace quorvel
