#pragma once

#include <string>
#include <vector>

#include "app/application.h"

namespace quorvel {

// Called in the running copy when another copy was started: brings the
// Reader window forward. The other copy's arguments are not acted on.
void on_second_instance(const AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace quorvel
