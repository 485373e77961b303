#pragma once

#include <expected>
#include <filesystem>

#include "app/error.h"

namespace quorvel::win {

// The running program's own file, however long its path.
std::expected<std::filesystem::path, Error> running_executable_path();

}  // namespace quorvel::win
