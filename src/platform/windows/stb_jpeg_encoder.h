#pragma once

#include <expected>
#include <string>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::win {

// Baseline JFIF through stb_image_write. Quantisation: the ITU-T T.81
// Annex K tables scaled by the IJG rule (5000 / q below 50, 200 - 2q
// otherwise; each entry (e * scale + 50) / 100, kept within 1..255).
// Chroma is subsampled 4:2:0 up to quality 90, not at all above. Holds no
// state, so any thread may call it.
class StbJpegEncoder final : public JpegEncoder {
public:
    // Quality 1..100; images up to 65535 pixels a side (JPEG's limit).
    std::expected<std::string, Error> encode(const Image& image, int quality) override;
};

}  // namespace quorvel::win
