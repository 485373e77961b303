#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::jpeg {

// The JPEG of TurboJpegEncoder, made on several cores: the image is cut into
// horizontal strips whose heights are whole MCU rows, the strips are
// encoded at the same time with the same tables, and their scans are joined
// into one baseline JFIF image with a restart marker between strips (the
// restart interval is one strip). Decoders see an ordinary baseline JPEG
// with the pixels of the single-pass encoding; it differs only in the
// restart markers and the DC prediction they reset.
//
// The threads and buffers are kept between images. Any thread may call
// encode; calls take turns.
class StripedJpegEncoder final : public JpegEncoder {
public:
    // Encodes up to `threads` strips at once, the calling thread included;
    // 0 means one per processor, up to 8.
    explicit StripedJpegEncoder(unsigned threads = 0);
    ~StripedJpegEncoder() override;
    StripedJpegEncoder(const StripedJpegEncoder&) = delete;
    StripedJpegEncoder& operator=(const StripedJpegEncoder&) = delete;

    std::expected<std::string, Error> encode(const Image& image, int quality) override;

    // The same JPEG written over `out`, in the memory `out` already has
    // when it is large enough. A caller encoding frame after frame keeps one
    // string: Windows gives the memory of large blocks back to the system
    // when they are freed (Wine from a few hundred kilobytes on), so a new
    // string for every frame would have every page of it faulted in again.
    // `out` is unspecified after a failure.
    Outcome encode_into(const Image& image, int quality, std::string& out);

    // Strips encoded at once: the calling thread and the helpers that started.
    unsigned threads() const;

private:
    struct State;
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::jpeg
