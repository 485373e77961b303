#include "platform/linux/x11/x_target_tier.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace quorvel::gtk {
namespace {

// MIME names are matched without regard to capitals (RFC 2045), X atom
// names exactly.
std::string lower(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    return lowered;
}

// A MIME name's type and subtype, without parameters.
struct Mime {
    std::string type;
    std::string subtype;
};

Mime mime_of(std::string_view target) {
    const std::string name = lower(target.substr(0, target.find(';')));
    const auto slash = name.find('/');
    if (slash == std::string::npos) return {};
    auto end = name.find_last_not_of(" \t");
    return {name.substr(0, slash), name.substr(slash + 1, end == std::string::npos ? 0 : end - slash)};
}

// "UTF-8": what LibreOffice also calls its text.
constexpr std::array<std::string_view, 6> x_text_names = {"UTF8_STRING", "STRING",   "TEXT",
                                                          "COMPOUND_TEXT", "C_STRING", "UTF-8"};

// Office suites name their pictures application/x-<suite>-<what>, the
// word for what after the suite's.
constexpr std::array<std::string_view, 7> picture_words = {"bitmap", "bmp",      "emf",  "wmf",
                                                           "image",  "metafile", "gdimetafile"};

bool has_picture_word(std::string_view subtype) {
    std::size_t start = 0;
    while (start <= subtype.size()) {
        const auto dash = subtype.find_first_of("-.+", start);
        const std::string_view word = subtype.substr(start, dash == std::string_view::npos ? dash : dash - start);
        if (std::ranges::find(picture_words, word) != picture_words.end()) return true;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    return false;
}

}  // namespace

TargetTier target_tier(std::string_view target) {
    if (std::ranges::find(x_text_names, target) != x_text_names.end()) return TargetTier::text;
    const Mime mime = mime_of(target);
    if (mime.type.empty() || mime.subtype.empty()) return TargetTier::other;
    if (mime.type == "text") return mime.subtype == "plain" ? TargetTier::text : TargetTier::rich;
    if (mime.type == "image") return TargetTier::picture;
    if (mime.type == "application" && (mime.subtype == "rtf" || mime.subtype == "x-rtf")) return TargetTier::rich;
    if (mime.type == "x-special" && mime.subtype == "gnome-copied-files") return TargetTier::rich;
    if (has_picture_word(mime.subtype)) return TargetTier::picture;
    return TargetTier::other;
}

}  // namespace quorvel::gtk
