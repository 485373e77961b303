#include "platform/jpeg/turbojpeg_encoder.h"

#include <turbojpeg.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/jpeg/jpeg_input.h"

namespace quorvel::jpeg {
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

}  // namespace

std::expected<std::string, Error> TurboJpegEncoder::encode(const Image& image, int quality) {
    if (auto valid = check_jpeg_input(image, quality); !valid) return std::unexpected(valid.error());

    // A handle per call: creating one is cheap next to compressing a
    // screen, and nothing is shared between threads.
    Handle handle(tjInitCompress());
    if (!handle) return fail(std::string("tjInitCompress failed: ") + tjGetErrorStr2(nullptr));

    // TurboJPEG allocates the output; copying the few compressed bytes into
    // an exact-size string costs less than a worst-case-sized string does
    // to the allocations after it.
    unsigned char* output = nullptr;
    unsigned long size = 0;
    // Flags 0: baseline, standard Huffman tables, top-down rows, and below
    // quality 96 the fast integer DCT.
    const int status = tjCompress2(handle.get(), image.bytes().data(), image.width, static_cast<int>(image.stride),
                                   image.height, pixel_format(image.layout), &output, &size, TJSAMP_420, quality, 0);
    const std::unique_ptr<unsigned char, BufferFreer> owned(output);
    if (status != 0) return fail(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
    return std::string(reinterpret_cast<const char*>(output), size);
}

}  // namespace quorvel::jpeg
