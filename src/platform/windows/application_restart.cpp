#include "platform/windows/application_restart.h"

#include <windows.h>

#include "app/windows_restart_command.h"
#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {

Outcome register_restart_after_update(std::span<const std::string> args) {
    const auto command = windows_restart_command_line(args);
    if (!command) return std::unexpected(command.error());
    const std::wstring wide = to_wide(*command);
    if (wide.size() >= RESTART_MAX_CMD_LINE) return fail("restart command: longer than Windows keeps");
    // No arguments: a null command line still registers the program itself.
    const HRESULT result =
        RegisterApplicationRestart(wide.empty() ? nullptr : wide.c_str(), RESTART_NO_CRASH | RESTART_NO_HANG);
    if (FAILED(result)) return fail("RegisterApplicationRestart: " + system_message(static_cast<std::uint32_t>(result)));
    return {};
}

}  // namespace quorvel::win
