#pragma once

#include <span>
#include <string>

#include "app/error.h"

namespace quorvel::win {

// Asks Windows to start this copy again once an installer or Windows Update
// has ended it through Restart Manager (RegisterApplicationRestart), with
// the arguments `args` had after the program path (see
// windows_restart_command_line), and never after a crash or a hang. Once at
// start; a copy that could not register is only not brought back.
Outcome register_restart_after_update(std::span<const std::string> args);

}  // namespace quorvel::win
