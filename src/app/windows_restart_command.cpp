#include "app/windows_restart_command.h"

#include "app/windows_command_line.h"
#include "reading/launch_actions.h"

namespace quorvel {

std::expected<std::string, Error> windows_restart_command_line(std::span<const std::string> args) {
    const std::vector<std::string> kept = restart_arguments(args);
    std::string command;
    for (std::size_t i = 1; i < kept.size(); ++i) {
        if (kept[i].find('\0') != std::string::npos) return fail("restart command: an argument contains NUL");
        if (!command.empty()) command += ' ';
        append_windows_argument(command, kept[i], windows_argument_needs_quotes(kept[i]));
    }
    return command;
}

}  // namespace quorvel
