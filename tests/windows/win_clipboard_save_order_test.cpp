// The order in which the clipboard's formats are asked for when it is saved,
// over what programs really offer.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/win_clipboard_save_order.h"

namespace quorvel::win {
namespace {

// A format as offered: a predefined id, or a registered name (given a made-up
// id in the registered range).
struct Offer {
    UINT id;
    std::string name;
};

Offer predefined(UINT id) { return {id, ""}; }

struct OrderCase {
    const char* what;
    std::vector<Offer> offered;
    // Expected: each format as "#id" or its name, with its tier.
    std::vector<std::pair<std::string, SaveTier>> asked;
};

void PrintTo(const OrderCase& order_case, std::ostream* out) { *out << order_case.what; }

const char* tier_name(SaveTier tier) {
    switch (tier) {
        case SaveTier::text: return "text";
        case SaveTier::rich: return "rich";
        case SaveTier::other: return "other";
        case SaveTier::picture: return "picture";
        case SaveTier::derived: return "derived";
    }
    return "?";
}

class ClipboardSaveOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ClipboardSaveOrder, TextFirstPicturesLastWhatTheSystemMakesAfterThem) {
    const OrderCase& c = GetParam();
    std::vector<UINT> ids;
    std::vector<std::string> names;
    UINT next_registered = 0xc100;
    for (const Offer& offer : c.offered) {
        ids.push_back(offer.name.empty() ? offer.id : next_registered++);
        names.push_back(offer.name);
    }
    std::vector<std::pair<std::string, std::string>> asked;
    for (const SaveStep& step : clipboard_save_order(ids, names)) {
        ASSERT_LT(step.position, ids.size());
        EXPECT_EQ(ids[step.position], step.format);
        const std::string label = names[step.position].empty() ? "#" + std::to_string(step.format)
                                                               : names[step.position];
        asked.emplace_back(label, tier_name(step.tier));
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [label, tier] : c.asked) expected.emplace_back(label, tier_name(tier));
    EXPECT_EQ(asked, expected);
}

using enum SaveTier;

INSTANTIATE_TEST_SUITE_P(
    Offers, ClipboardSaveOrder,
    ::testing::Values(
        // A range copied in a spreadsheet: its own formats first, pictures of
        // the range in the middle, text late; the ANSI texts are the
        // system's.
        OrderCase{"spreadsheet range",
                  {{0, "DataObject"}, {0, "Biff12"}, predefined(CF_ENHMETAFILE), predefined(CF_METAFILEPICT),
                   predefined(CF_DIB), predefined(CF_BITMAP), {0, "HTML Format"}, predefined(CF_UNICODETEXT),
                   predefined(CF_TEXT), predefined(CF_LOCALE), predefined(CF_OEMTEXT), {0, "Csv"},
                   {0, "Rich Text Format"}, {0, "PNG"}, predefined(CF_DIBV5)},
                  {{"#13", text}, {"#16", text}, {"HTML Format", rich}, {"Rich Text Format", rich},
                   {"DataObject", other}, {"Biff12", other}, {"Csv", other}, {"#14", picture}, {"#8", picture},
                   {"PNG", picture}, {"#3", derived}, {"#2", derived}, {"#17", derived}}},
        // Only ANSI text put there: the system offers the Unicode text made
        // from it, which is kept instead.
        OrderCase{"ANSI text and what the system makes of it",
                  {predefined(CF_TEXT), predefined(CF_LOCALE), predefined(CF_UNICODETEXT), predefined(CF_OEMTEXT)},
                  {{"#16", text}, {"#13", text}}},
        OrderCase{"text alone, with no other text format",
                  {predefined(CF_OEMTEXT)},
                  {{"#7", text}}},
        // Files copied in the file manager: the file list right after the
        // text, before the shell's own formats.
        OrderCase{"files",
                  {{0, "Shell IDList Array"}, {0, "FileGroupDescriptorW"}, predefined(CF_HDROP), {0, "FileNameW"}},
                  {{"#15", rich}, {"Shell IDList Array", other}, {"FileGroupDescriptorW", other},
                   {"FileNameW", other}}},
        // A picture from a browser: the first DIB offered is the owner's,
        // the other and the bitmap the system's.
        OrderCase{"picture from a browser",
                  {{0, "text/html"}, {0, "image/png"}, predefined(CF_DIBV5), predefined(CF_DIB), predefined(CF_BITMAP),
                   predefined(CF_PALETTE)},
                  {{"text/html", rich}, {"image/png", picture}, {"#17", picture}, {"#8", derived}, {"#2", derived},
                   {"#9", derived}}},
        OrderCase{"a bitmap alone",
                  {predefined(CF_BITMAP), predefined(CF_PALETTE)},
                  {{"#2", picture}, {"#9", picture}}},
        // Names as other programs spell them; the display and TIFF formats
        // are pictures too.
        OrderCase{"names in other letters",
                  {{0, "jfif"}, {0, "HTML FORMAT"}, {0, "Image/Jpeg"}, predefined(CF_TIFF),
                   predefined(CF_DSPENHMETAFILE), {0, "image/"}},
                  {{"HTML FORMAT", rich}, {"image/", other}, {"jfif", picture}, {"Image/Jpeg", picture},
                   {"#6", picture}, {"#142", picture}}},
        // What only its owner can use is never asked for.
        OrderCase{"owner's own data",
                  {predefined(CF_OWNERDISPLAY), predefined(CF_DSPBITMAP), predefined(CF_PRIVATEFIRST),
                   predefined(CF_GDIOBJFIRST), predefined(CF_UNICODETEXT)},
                  {{"#13", text}}},
        OrderCase{"empty clipboard", {}, {}}),
    [](const auto& test_info) {
        std::string name;
        for (const char* c = test_info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
}  // namespace quorvel::win
