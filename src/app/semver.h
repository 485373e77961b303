#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace quorvel {

// A Semantic Versioning 2.0 version. Ordering follows the standard, with one
// addition used when deciding whether an update is newer: when everything
// else is equal, build metadata decides, an absent one ranking lowest, then
// identifier by identifier as for pre-release.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::vector<std::string> build;        // dot-separated identifiers

    // Strict SemVer 2.0 text: no leading "v", no leading zeros in numeric
    // parts, non-empty ASCII alphanumeric/hyphen identifiers.
    static std::expected<SemVer, Error> parse(std::string_view text);

    // Standard form: "1.2.3-pre.1+build.5".
    std::string to_string() const;

    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b);
};

}  // namespace quorvel
