#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "reading/facilities.h"

namespace quorvel::jpeg::test {

struct Rgb {
    int r, g, b;
};

// A screen-like picture: a gradient, dark "glyph" strokes, flat panels and
// a noisy photo-like corner, so that every strip has different content.
// The same on every platform, so both builds can encode the same frame.
inline Rgb colour_at(int x, int y) {
    const std::uint32_t hash =
        (static_cast<std::uint32_t>(x) * 73856093u) ^ (static_cast<std::uint32_t>(y) * 19349663u);
    if ((x / 3 + y / 5) % 7 == 0 && (y / 9) % 3 != 0) return {20, 20, 30};
    if ((x / 64 + y / 48) % 5 == 1) return {240, 240, 235};
    if (x > y * 2) return {static_cast<int>(hash % 200), static_cast<int>(hash / 200 % 180), 90};
    return {(x * 7 + y) & 255, (y * 3) & 255, (x + y * 5) & 255};
}

// Rows are padded and the fourth byte of each pixel is noise, neither of
// which may show in the JPEG.
inline Image picture(int width, int height, PixelLayout layout, std::size_t padding = 12) {
    Image image{width, height, static_cast<std::size_t>(width) * 4 + padding, layout, {}, {}, 0};
    image.pixels.resize(image.stride * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        unsigned char* row = image.pixels.data() + static_cast<std::size_t>(y) * image.stride;
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour_at(x, y);
            unsigned char* p = row + static_cast<std::size_t>(x) * 4;
            const bool rgb_order = layout == PixelLayout::rgba;
            p[0] = static_cast<unsigned char>(rgb_order ? c.r : c.b);
            p[1] = static_cast<unsigned char>(c.g);
            p[2] = static_cast<unsigned char>(rgb_order ? c.b : c.r);
            p[3] = static_cast<unsigned char>(x * 31 + y * 17);
        }
        std::fill(row + static_cast<std::size_t>(width) * 4, row + image.stride, 0xA5);
    }
    return image;
}

}  // namespace quorvel::jpeg::test
