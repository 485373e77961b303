#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// One file served on the program's own URI scheme.
struct LocalContentEntry {
    std::string_view key;  // with a leading "/", e.g. "/index.html"
    std::string_view mime_type;
};

// Finds the entry answering a request path: drop one trailing "/",
// percent-decode, use "index.html" for an empty path, then try the path,
// path + ".html", path + "/index.html" and "index.html", in that order.
// Returns nothing only when the table has none of those keys.
std::optional<LocalContentEntry> find_local_content(std::span<const LocalContentEntry> table,
                                                    std::string_view request_path);

}  // namespace quorvel
