// Which tier each target a program offers falls in when the clipboard is
// saved, over the names programs really use.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11/x_target_tier.h"

namespace quorvel::gtk {
namespace {

const char* tier_name(TargetTier tier) {
    switch (tier) {
        case TargetTier::text: return "text";
        case TargetTier::rich: return "rich";
        case TargetTier::other: return "other";
        case TargetTier::picture: return "picture";
    }
    return "?";
}

TEST(XTargetTier, TextFormattedTextAndFilesBeforeTheRestPicturesLast) {
    const std::vector<std::pair<std::string, TargetTier>> cases = {
        // The plain text in every name toolkits and X give it.
        {"UTF8_STRING", TargetTier::text},
        {"STRING", TargetTier::text},
        {"TEXT", TargetTier::text},
        {"COMPOUND_TEXT", TargetTier::text},
        {"C_STRING", TargetTier::text},
        {"UTF-8", TargetTier::text},
        {"text/plain", TargetTier::text},
        {"text/plain;charset=utf-8", TargetTier::text},
        {"TEXT/PLAIN; charset=UTF-8", TargetTier::text},
        // X atom names are exact: these are a program's own.
        {"utf8_string", TargetTier::other},
        {"STRING2", TargetTier::other},
        // Formatted text, and the lists of files a file manager copies.
        {"text/html", TargetTier::rich},
        {"text/rtf", TargetTier::rich},
        {"text/richtext", TargetTier::rich},
        {"text/csv", TargetTier::rich},
        {"text/uri-list", TargetTier::rich},
        {"application/rtf", TargetTier::rich},
        {"x-special/gnome-copied-files", TargetTier::rich},
        // An office suite's own descriptions of a range or a document.
        {"application/x-openoffice-embed-source-xml;windows_formatname=\"Star Embed Source (XML)\"",
         TargetTier::other},
        {"application/x-openoffice-objectdescriptor-xml;windows_formatname=\"Star Object Descriptor (XML)\"",
         TargetTier::other},
        {"application/x-openoffice-sylk;windows_formatname=\"Sylk\"", TargetTier::other},
        {"application/x-kde-cutselection", TargetTier::other},
        {"chromium/x-web-custom-data", TargetTier::other},
        {"SAVE_TARGETS_OF_SOMEONE", TargetTier::other},
        {"text/", TargetTier::other},
        // Pictures, whatever they are called.
        {"image/png", TargetTier::picture},
        {"image/bmp", TargetTier::picture},
        {"IMAGE/JPEG", TargetTier::picture},
        {"application/x-openoffice-gdimetafile;windows_formatname=\"GDIMetaFile\"", TargetTier::picture},
        {"application/x-openoffice-emf;windows_formatname=\"Image EMF\"", TargetTier::picture},
        {"application/x-openoffice-wmf;windows_formatname=\"Image WMF\"", TargetTier::picture},
        {"application/x-openoffice-bitmap;windows_formatname=\"Bitmap\"", TargetTier::picture},
        {"application/x-qt-image", TargetTier::picture},
    };
    for (const auto& [target, tier] : cases) {
        EXPECT_STREQ(tier_name(target_tier(target)), tier_name(tier)) << target;
    }
}

}  // namespace
}  // namespace quorvel::gtk
