#pragma once

#include <optional>
#include <string>

#include "app/semver.h"

namespace quorvel {

// What a check yields when the endpoint offers a newer version.
struct AvailableUpdate {
    SemVer version;
    std::string version_text;  // standard form, no leading "v"
    std::string url;           // package address
    std::string signature;     // Base64 of the minisign signature file
    std::string platform_key;  // the manifest entry used ("" for the single-package form)
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

}  // namespace quorvel
