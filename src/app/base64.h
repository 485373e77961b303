#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace quorvel {

// Standard Base64 (RFC 4648): alphabet A-Z a-z 0-9 + /, "=" padding, no
// line breaks.
std::string base64_encode(std::span<const unsigned char> bytes);

// Strict: only the standard alphabet, correct padding, no white space.
std::expected<std::vector<unsigned char>, Error> base64_decode(std::string_view text);

}  // namespace quorvel
