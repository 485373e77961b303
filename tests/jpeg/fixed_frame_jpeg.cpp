// Writes the JPEGs of fixed generated frames, one file per case, so that
// the Linux and the Windows builds of the encoder can be compared byte for
// byte (tests/windows/same_jpeg_bytes.py).
//
//   fixed_frame_jpeg <folder>
//
// Thread counts are fixed: where the strips are cut depends on them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "jpeg/test_picture.h"
#include "platform/jpeg/striped_jpeg_encoder.h"

namespace {

struct Case {
    const char* name;
    int width;
    int height;
    quorvel::PixelLayout layout;
    unsigned threads;
    int quality;
};

// One pass and strips; more strips than RST0..RST7 number; a size that is
// no whole number of blocks; every layout; the quality at which the DCT
// changes.
constexpr Case cases[] = {
    {"1280x1024-bgrx-1-thread", 1280, 1024, quorvel::PixelLayout::bgrx, 1, 85},
    {"1280x1024-bgrx-2-threads", 1280, 1024, quorvel::PixelLayout::bgrx, 2, 85},
    {"3840x2160-bgrx-8-threads", 3840, 2160, quorvel::PixelLayout::bgrx, 8, 85},
    {"1366x768-rgba-3-threads", 1366, 768, quorvel::PixelLayout::rgba, 3, 85},
    {"17x9-bgra-2-threads", 17, 9, quorvel::PixelLayout::bgra, 2, 85},
    {"640x480-bgrx-2-threads-q100", 640, 480, quorvel::PixelLayout::bgrx, 2, 100},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fixed_frame_jpeg <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "cannot make %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    for (const Case& c : cases) {
        quorvel::jpeg::StripedJpegEncoder encoder(c.threads);
        if (encoder.threads() != c.threads) {
            std::fprintf(stderr, "%s: only %u threads started\n", c.name, encoder.threads());
            return 1;
        }
        const auto jpeg = encoder.encode(quorvel::jpeg::test::picture(c.width, c.height, c.layout), c.quality);
        if (!jpeg) {
            std::fprintf(stderr, "%s: %s\n", c.name, jpeg.error().message.c_str());
            return 1;
        }
        std::ofstream out(folder / (std::string(c.name) + ".jpg"), std::ios::binary | std::ios::trunc);
        out.write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "%s: cannot write the file\n", c.name);
            return 1;
        }
    }
    return 0;
}
