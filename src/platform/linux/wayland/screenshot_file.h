#pragma once

#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"

namespace quorvel::gtk {

// The local path a portal's `uri` result names: file:// on this host only
// (no host, or "localhost"), escapes decoded.
std::expected<std::string, Error> local_path_of_uri(std::string_view uri);

// The moment before a request, on the clock the kernel stamps new files
// with: its coarse real-time clock, which a fine clock read at the same
// moment may be a tick ahead of.
timespec file_clock_now();

struct ScreenshotBytes {
    std::string bytes;
    // Whether the file was this request's and is gone now.
    bool removed = false;
};

// Reads the regular file at `path` (never through a symbolic link), then
// deletes it only when the request made it: it was born at or after
// `requested_at`, belongs to this user and has no other name. A file that
// was there before (a portal that writes over one fixed name, as
// xdg-desktop-portal-wlr's /tmp/out.png) keeps its name, and so does every
// file where the file system does not record a birth time. Fails when the
// file cannot be read; a deletion that fails leaves `removed` false.
std::expected<ScreenshotBytes, Error> take_screenshot_file(const std::string& path, timespec requested_at);

}  // namespace quorvel::gtk
