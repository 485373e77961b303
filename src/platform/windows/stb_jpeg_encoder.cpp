#include "platform/windows/stb_jpeg_encoder.h"

#include <climits>
#include <cstddef>
#include <vector>

// The implementation lives in this one file, private to it.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace quorvel::win {
namespace {

constexpr int max_jpeg_side = 65535;

// stb takes packed RGB rows; this is the one pass over the picture, and it
// drops the fourth byte whatever the layout.
std::vector<unsigned char> packed_rgb(const Image& image) {
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    const bool red_first = image.layout == PixelLayout::rgba;
    const std::span<const unsigned char> source = image.bytes();
    std::vector<unsigned char> rgb(width * height * 3);
    unsigned char* out = rgb.data();
    for (std::size_t y = 0; y < height; ++y) {
        const unsigned char* in = source.data() + y * image.stride;
        for (std::size_t x = 0; x < width; ++x, in += 4, out += 3) {
            out[0] = red_first ? in[0] : in[2];
            out[1] = in[1];
            out[2] = red_first ? in[2] : in[0];
        }
    }
    return rgb;
}

void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::expected<std::string, Error> StbJpegEncoder::encode(const Image& image, int quality) {
    if (quality < 1 || quality > 100) return fail("JPEG quality must be 1 to 100");
    if (image.width <= 0 || image.height <= 0) return fail("image is empty");
    if (image.width > max_jpeg_side || image.height > max_jpeg_side) {
        return fail("image is larger than JPEG allows (65535 pixels a side)");
    }
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    // stb indexes the RGB rows with int.
    if (width * height * 3 > static_cast<std::size_t>(INT_MAX)) return fail("image too large to encode");
    if (image.stride < width * 4) return fail("image stride is shorter than a row");
    if (image.bytes().size() < image.stride * (height - 1) + width * 4) return fail("image data is shorter than its size");

    const std::vector<unsigned char> rgb = packed_rgb(image);
    std::string jpeg;
    // Screens compress to a tenth or so of their RGB size.
    jpeg.reserve(rgb.size() / 8);
    if (stbi_write_jpg_to_func(&append, &jpeg, image.width, image.height, 3, rgb.data(), quality) == 0) {
        return fail("JPEG encoding failed");
    }
    return jpeg;
}

}  // namespace quorvel::win
