#pragma once

#include <string>
#include <vector>

#include "app/application.h"

namespace quorvel {

// Called in the running copy when another copy was started. An action
// argument among the other copy's arguments (--read-selection,
// --read-screen, --play-pause, --stop) runs that action, which shows the
// Reader window only where the action itself does; without one the Reader
// window comes forward. Everything else, "--hidden" included, is ignored.
void on_second_instance(const AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace quorvel
