#pragma once

#include <expected>
#include <filesystem>

#include "app/error.h"

namespace quorvel::gtk {

// A folder only this user can reach, for the instance lock and the hand-over
// socket: $XDG_RUNTIME_DIR, or else a folder of our own under the temporary
// directory that must be ours, a real folder and closed to others.
std::expected<std::filesystem::path, Error> private_runtime_folder();

}  // namespace quorvel::gtk
