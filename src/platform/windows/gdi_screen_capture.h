#pragma once

#include <expected>
#include <vector>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::win {

// Monitors from EnumDisplayMonitors, pictures by BitBlt from the screen
// into a top-down 32-bit DIB section. The Image shares the section's
// memory: its bgrx rows at the section's pitch, handed to the JPEG encoder
// as they are, with no copy; holding it keeps the bitmap alive. Holds no
// state, so any thread may call it.
//
// Coordinates are those of the calling process: in a per-monitor DPI aware
// process they are the monitors' physical pixels; otherwise Windows scales
// both the monitors and the picture.
class GdiScreenCapture final : public ScreenCapture {
public:
    std::expected<std::vector<Monitor>, Error> monitors() override;
    std::expected<Image, Error> capture(const Monitor& monitor) override;
};

}  // namespace quorvel::win
