#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "app/error.h"

namespace quorvel::gtk {

// Reads the X PRIMARY selection as UTF8_STRING (the bytes as the owner
// sends them) over an X connection of its own, large transfers (INCR)
// included. Fails when nobody owns PRIMARY, the owner refuses UTF8_STRING,
// or the transfer does not end within `timeout`. XAUTHORITY is honoured as
// by every X client.
std::expected<std::string, Error> read_x_primary(const std::string& x_display, std::chrono::milliseconds timeout);

}  // namespace quorvel::gtk
