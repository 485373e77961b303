#pragma once

#include <expected>
#include <filesystem>

#include "app/error.h"

namespace quorvel::gtk {

// The running executable's path, read at start: once an update has replaced
// the file, /proc/self/exe names the old, deleted one.
std::expected<std::filesystem::path, Error> running_executable_path();

}  // namespace quorvel::gtk
