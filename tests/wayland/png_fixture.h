/*
 * Builds small PNG pictures in memory for tests, by painting coloured rectangles into an RGB
 * buffer and encoding it with libpng's simplified interface.
 */
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test_support {

struct Colour {
    unsigned char red = 0;
    unsigned char green = 0;
    unsigned char blue = 0;
};

// One colour per rectangle of a picture, painted in order over a black one.
struct Patch {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Colour colour;
};

// A PNG file's bytes (8-bit RGB, as grim writes them); empty on failure.
inline std::string png_of_patches(std::int32_t width, std::int32_t height, const std::vector<Patch>& patches) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3, 0);
    for (const Patch& patch : patches) {
        // Patches are not clipped, so they must lie inside the picture. Where two overlap, the
        // later one wins.
        for (std::int32_t y = patch.y; y < patch.y + patch.height; ++y) {
            for (std::int32_t x = patch.x; x < patch.x + patch.width; ++x) {
                unsigned char* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
                p[0] = patch.colour.red;
                p[1] = patch.colour.green;
                p[2] = patch.colour.blue;
            }
        }
    }
    // libpng expects this struct zeroed with its version set before use.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With no buffer, this call just stores the needed size. The row stride of 0 means tightly
    // packed rows.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return {};
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr)) return {};
    // The second call sets size to the bytes written.
    bytes.resize(size);
    return bytes;
}

}  // namespace quorvel::test_support
