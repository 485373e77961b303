/*
 * Declares in-memory Brotli decompression that returns the whole output or an error.
 */
#pragma once

#include <expected>
#include <span>
#include <string>

#include "app/error.h"

namespace quorvel::gtk {

std::expected<std::string, Error> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace quorvel::gtk
