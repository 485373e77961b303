#pragma once

#include <expected>
#include <filesystem>

#include "app/error.h"

namespace quorvel::win {

// Makes `dir` as a new folder. True when made, false when the name is taken
// already. Meant for folders under the user's temporary folder, which
// already keeps everyone but the user (and administrators) out.
std::expected<bool, Error> make_private_directory(const std::filesystem::path& dir);

}  // namespace quorvel::win
