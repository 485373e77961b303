#pragma once

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::jpeg {

// Whether the JPEG encoders can read `image` as it is laid out and encode it
// at `quality`; the reason when not.
Outcome check_jpeg_input(const Image& image, int quality);

}  // namespace quorvel::jpeg
