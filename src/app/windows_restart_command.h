#pragma once

#include <expected>
#include <span>
#include <string>

#include "app/error.h"

namespace quorvel {

// The command line (without the program path) that Windows starts the
// program with again after Restart Manager ended it for an installer or
// Windows Update: the arguments after the program path as an update's
// restart keeps them (an action argument becomes "--hidden", so a copy
// started hidden or by an action comes back hidden), quoted as the
// start-at-login command is. Empty when there are none. Fails for an
// argument with a NUL.
std::expected<std::string, Error> windows_restart_command_line(std::span<const std::string> args);

}  // namespace quorvel
