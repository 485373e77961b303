#pragma once

#include <expected>
#include <filesystem>

#include "app/error.h"

namespace quorvel::gtk {

// Makes `dir` with mode 0700 from the start, so it is never open to others,
// not even briefly. True when made, false when the name is taken already.
std::expected<bool, Error> make_private_directory(const std::filesystem::path& dir);

}  // namespace quorvel::gtk
