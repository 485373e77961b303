/*
 * Turns a screenshot's URI into a path, reads the picture into memory and deletes the file if this
 * request created it. The moment from file_clock_now(), taken before the request, goes to
 * take_screenshot_file(), which compares it with the file's birth time. Type, size, contents and
 * birth time all come from one open descriptor, so they concern the same file even if the path
 * changes meanwhile; the path is looked at again just before the deletion.
 */
#include "platform/linux/wayland/screenshot_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/linux/unique_fd.h"

namespace quorvel::gtk {
namespace {

// Far above any desktop's PNG; a larger file is not a screenshot.
constexpr off_t file_limit = off_t{1} << 30;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Equal stamps count as new, since the coarse clock stands still between ticks and a file born in
// the request's own tick bears the same time. Nanoseconds decide only within the same second.
bool not_before(const statx_timestamp& stamp, const timespec& moment) {
    if (stamp.tv_sec != moment.tv_sec) return stamp.tv_sec > moment.tv_sec;
    return static_cast<long>(stamp.tv_nsec) >= moment.tv_nsec;
}

bool made_by_request(int fd, const timespec& requested_at) {
    struct statx info{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_UID | STATX_NLINK | STATX_TYPE, &info) != 0) return false;
    // statx can succeed without supplying a birth time; the mask tells whether stx_btime means
    // anything.
    if ((info.stx_mask & STATX_BTIME) == 0) return false;
    return S_ISREG(info.stx_mode) && info.stx_uid == ::geteuid() && info.stx_nlink == 1 &&
           not_before(info.stx_btime, requested_at);
}

// Removes `path` only while it still names the file read through `fd`.
bool remove_same_file(const std::string& path, int fd) {
    struct stat opened{}, named{};
    // lstat examines a symbolic link itself, not its target. Device and inode are compared
    // together because inode numbers repeat across file systems.
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return false;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::expected<std::string, Error> local_path_of_uri(std::string_view uri) {
    const std::string text(uri);
    char* host = nullptr;
    GError* error = nullptr;
    char* path = g_filename_from_uri(text.c_str(), &host, &error);
    if (path == nullptr) {
        std::string message = error ? error->message : "not a file URI";
        g_clear_error(&error);
        return fail("the screenshot's URI \"" + text + "\" names no local file: " + message);
    }
    std::string result(path);
    g_free(path);
    const bool other_host = host != nullptr && std::strcmp(host, "localhost") != 0;
    g_free(host);
    if (other_host) return fail("the screenshot's URI \"" + text + "\" names a file on another host");
    return result;
}

timespec file_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

std::expected<ScreenshotBytes, Error> take_screenshot_file(const std::string& path, timespec requested_at) {
    // O_NONBLOCK: a FIFO put in the picture's place must not hold the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(system_error("open " + path));
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return fail(system_error("stat " + path));
    if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
    if (info.st_size > file_limit) return fail(path + " is too large for a screenshot");

    ScreenshotBytes result;
    result.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    for (;;) {
        // The size from fstat is only a first guess. Once 10 expected bytes are in, the buffer
        // grows to 65546, so the next read either meets the end or fetches what was added since.
        if (have == result.bytes.size()) result.bytes.resize(have + 65536);
        const ssize_t got = ::read(fd.get(), result.bytes.data() + have, result.bytes.size() - have);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            if (have > static_cast<std::size_t>(file_limit)) return fail(path + " is too large for a screenshot");
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            return fail(system_error("read " + path));
        }
    }
    result.bytes.resize(have);
    result.removed = made_by_request(fd.get(), requested_at) && remove_same_file(path, fd.get());
    return result;
}

}  // namespace quorvel::gtk
