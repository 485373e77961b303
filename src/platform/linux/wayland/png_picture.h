#pragma once

#include <expected>
#include <string_view>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

// A PNG file's picture as 8-bit RGBA, rows tightly packed; any PNG colour
// type or depth is converted.
std::expected<Image, Error> decode_png(std::string_view bytes);

}  // namespace quorvel::gtk
