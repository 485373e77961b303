#pragma once

#include <windows.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quorvel::win {

// What the user would miss first, best first. The save asks for the formats
// in this order and stops at the time budget, so what is left out is what
// matters least.
enum class SaveTier {
    // CF_UNICODETEXT and CF_LOCALE (or the ANSI text when there is no
    // Unicode text): always asked for.
    text,
    // Formatted text and files: HTML, RTF, CF_HDROP.
    rich,
    // Everything else that is not a picture (a program's own formats).
    other,
    // DIBs, metafiles, TIFF and registered image formats (PNG, JFIF, GIF,
    // image/...): the ones a program renders slowest when asked.
    picture,
    // Formats the system can make again from another one offered beside
    // them (the second of CF_DIB and CF_DIBV5, of CF_ENHMETAFILE and
    // CF_METAFILEPICT, CF_PALETTE beside a DIB, CF_BITMAP beside a DIB).
    // Asked for last: if they are not put back, the system makes them
    // anew from the one that is.
    derived,
};

struct SaveStep {
    UINT format = 0;
    SaveTier tier = SaveTier::text;
    std::size_t position = 0;  // in the clipboard's enumeration, which the snapshot keeps
};

// The formats of `offered` (EnumClipboardFormats order; `names` the
// registered name of each, empty for a predefined one) to ask for, in the
// order to ask for them: by tier, and within a tier as offered. Left out:
// what cannot be restored from bytes (owner display, CF_DSPBITMAP, the
// private and GDI-object ranges) and CF_TEXT and CF_OEMTEXT beside
// CF_UNICODETEXT, which the system makes from it.
std::vector<SaveStep> clipboard_save_order(std::span<const UINT> offered, std::span<const std::string> names);

}  // namespace quorvel::win
