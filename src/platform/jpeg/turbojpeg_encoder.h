#pragma once

#include <expected>
#include <string>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::jpeg {

// Baseline 4:2:0 JPEG (JFIF) through TurboJPEG, reading the Image's layout
// as it is. Holds no state, so any thread may call it at any time.
class TurboJpegEncoder final : public JpegEncoder {
public:
    std::expected<std::string, Error> encode(const Image& image, int quality) override;
};

}  // namespace quorvel::jpeg
