#include "platform/linux/turbojpeg_encoder.h"

#include <turbojpeg.h>

#include <cstddef>
#include <limits>
#include <memory>

namespace quorvel::gtk {
namespace {

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct BufferFreer {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

int pixel_format(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::rgba: return TJPF_RGBA;
        case PixelLayout::bgra: return TJPF_BGRA;
        case PixelLayout::bgrx: return TJPF_BGRX;
    }
    return TJPF_UNKNOWN;
}

Outcome check(const Image& image, int quality) {
    if (image.width <= 0 || image.height <= 0) {
        return fail("cannot encode an image of " + std::to_string(image.width) + "x" +
                    std::to_string(image.height) + " pixels");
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
    if (image.pixels.size() / image.stride < height) {
        return fail("image has " + std::to_string(image.pixels.size()) + " bytes, " + std::to_string(image.height) +
                    " rows of " + std::to_string(image.stride) + " need more");
    }
    if (pixel_format(image.layout) == TJPF_UNKNOWN) return fail("unknown pixel layout");
    if (quality < 1 || quality > 100) return fail("JPEG quality " + std::to_string(quality) + " is not in 1..100");
    return {};
}

}  // namespace

std::expected<std::string, Error> TurboJpegEncoder::encode(const Image& image, int quality) {
    if (auto valid = check(image, quality); !valid) return std::unexpected(valid.error());

    // A handle per call: creating one is cheap next to compressing a
    // screen, and nothing is shared between threads.
    Handle handle(tjInitCompress());
    if (!handle) return fail(std::string("tjInitCompress failed: ") + tjGetErrorStr2(nullptr));

    // TurboJPEG allocates the output; copying the few compressed bytes into
    // an exact-size string costs less than a worst-case-sized string does
    // to the allocations after it.
    unsigned char* output = nullptr;
    unsigned long size = 0;
    // Flags 0: baseline, accurate integer DCT, top-down rows.
    const int status = tjCompress2(handle.get(), image.pixels.data(), image.width, static_cast<int>(image.stride),
                                   image.height, pixel_format(image.layout), &output, &size, TJSAMP_420, quality, 0);
    const std::unique_ptr<unsigned char, BufferFreer> owned(output);
    if (status != 0) return fail(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
    return std::string(reinterpret_cast<const char*>(output), size);
}

}  // namespace quorvel::gtk
