#pragma once

#include <array>
#include <span>

namespace quorvel::resources {

// Files built into the executable (generated at build time). The fallback
// page comes in one form per platform: Brotli-compressed where a decoder is
// at hand (Linux), as plain UTF-8 otherwise (Windows).
std::span<const unsigned char> fallback_page_brotli();
std::span<const unsigned char> fallback_page_html();
std::span<const unsigned char> icon_png_16();
std::span<const unsigned char> icon_png_24();
std::span<const unsigned char> icon_png_32();
std::span<const unsigned char> icon_png_48();
std::span<const unsigned char> icon_png_64();
std::span<const unsigned char> icon_png_256();

// The icon at every size it is drawn at, smallest first.
inline std::array<std::span<const unsigned char>, 6> icon_pngs() {
    return {icon_png_16(), icon_png_24(), icon_png_32(), icon_png_48(), icon_png_64(), icon_png_256()};
}

}  // namespace quorvel::resources
