#pragma once

#include <string_view>

namespace quorvel::gtk {

// What the user would miss first of a selection's targets, best first.
// Saving the clipboard asks for them in this order and stops at the time
// budget, so what is left out is what matters least.
enum class TargetTier {
    // The plain text, in every name it goes by (UTF8_STRING, STRING, TEXT,
    // COMPOUND_TEXT, text/plain with or without a charset): always waited
    // for.
    text,
    // Formatted text and files: every other text/* type (HTML, RTF, CSV,
    // a URI list), application/rtf and the file managers' copied-files
    // lists.
    rich,
    // The rest, a program's own formats.
    other,
    // image/*, and the metafiles and bitmaps office suites offer under
    // application names: what an owner renders slowest when asked.
    picture,
};

TargetTier target_tier(std::string_view target);

}  // namespace quorvel::gtk
