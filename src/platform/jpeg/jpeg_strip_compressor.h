#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <vector>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::jpeg {

// A libjpeg compressor kept for many encodings, set up as TurboJPEG's
// tjCompress2 with no flags: baseline JFIF, YCbCr 4:2:0, the standard
// tables scaled for the quality, standard Huffman tables, fast integer DCT.
// For a whole image the bytes are the same as tjCompress2's. One thread at
// a time.
class JpegStripCompressor {
public:
    JpegStripCompressor();
    ~JpegStripCompressor();
    JpegStripCompressor(const JpegStripCompressor&) = delete;
    JpegStripCompressor& operator=(const JpegStripCompressor&) = delete;

    // Encodes `rows` rows of `image` from `first_row` on as a JPEG of its
    // own, written to `out` from its start; returns the number of bytes
    // written. `out` only grows, so a buffer kept between calls stops being
    // reallocated. A non-zero `restart_interval` (MCUs, at most 65535) is
    // announced in the header. The image must have passed
    // check_jpeg_input().
    std::expected<std::size_t, Error> encode(const Image& image, int first_row, int rows, int quality,
                                             unsigned restart_interval, std::vector<unsigned char>& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::jpeg
