#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "app/error.h"

namespace quorvel::win {

// %LOCALAPPDATA%\<name>, made if it does not exist: the user's own folder
// for data that stays on this machine. The web view keeps its profile here,
// not beside the executable, which a copy installed for all users cannot
// write.
std::expected<std::filesystem::path, Error> local_app_data_folder(std::string_view name);

}  // namespace quorvel::win
