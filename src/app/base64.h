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

// `before`, the Base64 of `bytes`, then `after`, written once into one
// string: a script call around a multi-megabyte screenshot costs no second
// copy.
std::string base64_encode_between(std::string_view before, std::span<const unsigned char> bytes,
                                  std::string_view after);

// Strict: only the standard alphabet, correct padding, no white space.
std::expected<std::vector<unsigned char>, Error> base64_decode(std::string_view text);

}  // namespace quorvel
