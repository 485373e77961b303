#include "platform/linux/executable_path.h"

#include <system_error>

namespace quorvel::gtk {

std::expected<std::filesystem::path, Error> running_executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the running executable: " + error.message());
    return path;
}

}  // namespace quorvel::gtk
