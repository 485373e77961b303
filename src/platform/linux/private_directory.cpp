#include "platform/linux/private_directory.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorvel::gtk {
namespace {

std::string reason(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<bool, Error> make_private_directory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken owner bits away from the mode asked for;
        // it can never have added any for others.
        if (::chmod(dir.c_str(), 0700) == 0) return true;
        const int error = errno;
        ::rmdir(dir.c_str());
        return fail("cannot make " + dir.string() + " private: " + reason(error));
    }
    const int error = errno;
    if (error == EEXIST) return false;
    return fail("cannot create " + dir.string() + ": " + reason(error));
}

}  // namespace quorvel::gtk
