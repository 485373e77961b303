#include "platform/jpeg/jpeg_input.h"

#include <cstddef>
#include <limits>
#include <string>

namespace quorvel::jpeg {

Outcome check_jpeg_input(const Image& image, int quality) {
    if (image.width <= 0 || image.height <= 0) {
        return fail("cannot encode an image of " + std::to_string(image.width) + "x" +
                    std::to_string(image.height) + " pixels");
    }
    // Beyond what a JPEG frame header can hold.
    if (image.width > 65535 || image.height > 65535) {
        return fail("cannot encode an image of " + std::to_string(image.width) + "x" +
                    std::to_string(image.height) + " pixels: JPEG stops at 65535");
    }
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    if (image.stride < width * 4) {
        return fail("image stride " + std::to_string(image.stride) + " is less than 4 bytes per pixel for width " +
                    std::to_string(image.width));
    }
    // TurboJPEG takes the pitch as an int.
    if (image.stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail("image stride " + std::to_string(image.stride) + " is too large");
    }
    if (image.bytes().size() / image.stride < height) {
        return fail("image has " + std::to_string(image.bytes().size()) + " bytes, " + std::to_string(image.height) +
                    " rows of " + std::to_string(image.stride) + " need more");
    }
    switch (image.layout) {
        case PixelLayout::rgba:
        case PixelLayout::bgra:
        case PixelLayout::bgrx: break;
        default: return fail("unknown pixel layout");
    }
    if (quality < 1 || quality > 100) return fail("JPEG quality " + std::to_string(quality) + " is not in 1..100");
    return {};
}

}  // namespace quorvel::jpeg
