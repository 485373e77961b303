#include "app/local_content.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace quorvel {
namespace {

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// An escape that is not "%" and two hex digits is kept as written: the
// result is only ever matched against table keys, so a stray "%" can do no
// harm and refusing the request would hide the start page for no reason.
// For the same reason a decoded NUL or "/.." needs no special care here.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto high = hex_value(text[i + 1]);
            const auto low = hex_value(text[i + 2]);
            if (high && low) {
                out.push_back(static_cast<char>(*high * 16 + *low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<LocalContentEntry> find_key(std::span<const LocalContentEntry> table,
                                          std::string_view key) {
    const auto it = std::ranges::find(table, key, &LocalContentEntry::key);
    if (it == table.end()) return std::nullopt;
    return *it;
}

}  // namespace

std::optional<LocalContentEntry> find_local_content(std::span<const LocalContentEntry> table,
                                                    std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const std::array<std::string, 4> keys{
        "/" + path,
        "/" + path + ".html",
        "/" + path + "/index.html",
        std::string("/index.html"),
    };
    for (const auto& key : keys) {
        if (auto entry = find_key(table, key)) return entry;
    }
    return std::nullopt;
}

}  // namespace quorvel
