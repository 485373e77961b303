#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

// One output as the compositor places it on the desktop: position and size
// in logical (scaled) desktop coordinates, as every compositor's IPC gives
// them, and the factor from those to the output's own pixels.
struct OutputPlacement {
    std::string name;
    Monitor area;
    double scale = 1.0;
};

// The outputs in use and which of them the pointer is on (or, where the
// compositor keeps the pointer to itself, the one it gives the focus to).
struct DesktopLayout {
    std::vector<OutputPlacement> outputs;
    std::size_t pointer_output = 0;
};

// Fails for an output without a size or a positive scale.
Outcome check_placement(const OutputPlacement& output);

// The layout with the pointer's output set; fails for a layout without
// outputs or without an output for the pointer. `compositor` names the
// source in the message.
std::expected<DesktopLayout, Error> layout_with_pointer(DesktopLayout layout, std::optional<std::size_t> pointer_output,
                                                        const char* compositor);

// The smallest rectangle holding every output: what a screenshot of "the
// whole desktop" covers. Empty when there are no outputs.
Monitor desktop_bounds(const std::vector<OutputPlacement>& outputs);

// A rectangle of a picture, in its pixels.
struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Where one output is in a whole-desktop picture, and how big the output's
// own picture is: its logical size times its scale.
struct OutputInPicture {
    PixelRect source;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const OutputInPicture&, const OutputInPicture&) = default;
};

// Portals render the whole desktop at one scale for every output (the
// highest: wlroots' grim, KWin, mutter), so the factor from logical to
// picture pixels comes from the picture's size over the desktop's, never
// from the output's own scale. Fails when the area is not inside the desktop
// or the picture does not have the desktop's proportions.
std::expected<OutputInPicture, Error> output_in_picture(const Monitor& area, double scale,
                                                        const Monitor& desktop,
                                                        std::int32_t picture_width,
                                                        std::int32_t picture_height);

// The `source` part of an RGBA picture at width x height: averaged down
// where the portal drew an output larger than its own pixels (a scale 1
// output beside a scale 2 one), never enlarged where it drew it smaller.
std::expected<Image, Error> cut_out(const Image& picture, const PixelRect& source,
                                    std::int32_t width, std::int32_t height);

}  // namespace quorvel::gtk
