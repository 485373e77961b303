#include "tray/windows_registration.h"

#include <algorithm>

#include "app/windows_command_line.h"

namespace quorvel {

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
        append_windows_argument(command, arg, windows_argument_needs_quotes(arg));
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
