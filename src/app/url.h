#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"

namespace quorvel {

// An absolute http(s) address, split into the parts the program looks at.
// This is not a general URL parser: it accepts what the program is built
// with and what update manifests carry, and refuses anything else clearly.
struct Url {
    std::string text;    // as given
    std::string scheme;  // lower case: "http" or "https"
    std::string host;    // lower case; IPv6 literals keep their brackets
    std::uint16_t port = 0;  // the explicit port, or the scheme's default
    std::string path;        // starts with "/"; "/" when absent
    std::string query;       // without "?"; empty when absent

    static std::expected<Url, Error> parse(std::string_view text);
};

}  // namespace quorvel
