#include "platform/windows/win_clipboard_save_order.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/windows/win_clipboard_data.h"

namespace quorvel::win {
namespace {

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool named_one_of(std::string_view name, std::span<const std::string_view> known) {
    return std::ranges::any_of(known, [name](std::string_view k) { return same_letters(name, k); });
}

// The names programs register for formatted text ("Clipboard Formats" and
// the HTML and RTF clipboard specifications), and the MIME names some
// cross-platform toolkits register.
constexpr std::array<std::string_view, 8> rich_names = {
    "HTML Format", "Rich Text Format", "Rich Text Format Without Objects", "RTF As Text",
    "text/html",   "text/rtf",         "text/richtext",                    "application/rtf",
};

// Registered picture formats: browsers and Office register PNG, JFIF and
// GIF; toolkits use MIME names.
constexpr std::array<std::string_view, 7> picture_names = {"PNG", "JFIF", "GIF", "JPEG", "JPG", "TIFF", "BMP"};

bool is_picture_name(std::string_view name) {
    constexpr std::string_view image = "image/";
    if (name.size() > image.size() && same_letters(name.substr(0, image.size()), image)) return true;
    return named_one_of(name, picture_names);
}

bool is_dib(UINT format) { return format == CF_DIB || format == CF_DIBV5; }
bool is_metafile(UINT format) {
    return format == CF_ENHMETAFILE || format == CF_METAFILEPICT || format == CF_DSPENHMETAFILE ||
           format == CF_DSPMETAFILEPICT;
}
// The pairs the system converts between ("Synthesized Clipboard Formats").
bool is_convertible_metafile(UINT format) { return format == CF_ENHMETAFILE || format == CF_METAFILEPICT; }

}  // namespace

std::vector<SaveStep> clipboard_save_order(std::span<const UINT> offered, std::span<const std::string> names) {
    const auto offers = [&](UINT format) { return std::ranges::find(offered, format) != offered.end(); };
    const bool has_unicode_text = offers(CF_UNICODETEXT);
    const bool has_dib = offers(CF_DIB) || offers(CF_DIBV5);
    bool dib_seen = false;
    bool metafile_seen = false;
    std::vector<SaveStep> steps;
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const UINT format = offered[i];
        if (clipboard_data_kind(format) == ClipboardDataKind::not_restorable) continue;
        if (has_unicode_text && (format == CF_TEXT || format == CF_OEMTEXT)) continue;
        const std::string_view name = i < names.size() ? std::string_view(names[i]) : std::string_view();
        SaveTier tier = SaveTier::other;
        if (format == CF_UNICODETEXT || format == CF_LOCALE || format == CF_TEXT || format == CF_OEMTEXT) {
            tier = SaveTier::text;
        } else if (format == CF_HDROP || (!name.empty() && named_one_of(name, rich_names))) {
            tier = SaveTier::rich;
        } else if (is_dib(format)) {
            // The system enumerates a format it makes right after the one
            // it makes it from, so the first DIB offered is the owner's.
            tier = dib_seen ? SaveTier::derived : SaveTier::picture;
            dib_seen = true;
        } else if (is_convertible_metafile(format)) {
            tier = metafile_seen ? SaveTier::derived : SaveTier::picture;
            metafile_seen = true;
        } else if (format == CF_BITMAP || format == CF_PALETTE) {
            tier = has_dib ? SaveTier::derived : SaveTier::picture;
        } else if (is_metafile(format) || format == CF_TIFF || (!name.empty() && is_picture_name(name))) {
            tier = SaveTier::picture;
        }
        steps.push_back({format, tier, i});
    }
    std::ranges::stable_sort(steps, {}, &SaveStep::tier);
    return steps;
}

}  // namespace quorvel::win
