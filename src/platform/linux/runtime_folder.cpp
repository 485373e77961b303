#include "platform/linux/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvel::gtk {

std::expected<std::filesystem::path, Error> private_runtime_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        return std::filesystem::path(runtime);

    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error) / ("quorvel-read-" + std::to_string(::getuid()));
    if (error) return fail("no temporary folder: " + error.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create " + folder.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail("cannot inspect " + folder.string());
    // Someone else may have made it first, to listen in or to plant a link.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return fail(folder.string() + " is not a private folder of this user");
    return folder;
}

}  // namespace quorvel::gtk
