#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "app/error.h"

namespace quorvel::gtk {

// Reads the X PRIMARY selection as UTF8_STRING over an X connection of its
// own (XCB, whose errors are values: no process-wide Xlib error handler to
// fight GDK over), large transfers (INCR) included. Fails when nobody owns
// PRIMARY, the owner refuses UTF8_STRING, the text is not UTF-8, or the
// transfer does not end within `timeout`.
std::expected<std::string, Error> read_x_primary(const std::string& x_display, std::chrono::milliseconds timeout);

}  // namespace quorvel::gtk
