/*
 * Works out which part of a whole-desktop screenshot shows one output and cuts it out.
 * desktop_bounds joins the outputs' logical rectangles, output_in_picture maps one of them to
 * picture pixels and computes the output's own size, and cut_out copies or shrinks that part. For
 * example, a 1920x1080 output at scale 1 beside a 1280x720 one at scale 2 makes a 3200x1080
 * desktop; in a 6400x2160 picture the first covers 3840x2160 pixels and is averaged down to
 * 1920x1080, while the second covers 2560x1440 and is copied as it is.
 */
#include "platform/linux/wayland/desktop_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace quorvel::gtk {
namespace {

constexpr std::size_t bytes_per_pixel = 4;

// One axis of the cut: [first, last) of the picture's pixels for the
// logical span [start, start + length) of a desktop starting at origin.
struct Span {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// Rounds the two edges, not the length, so that neighbouring outputs meet without a gap or
// overlap. At factor 1.5, the spans [0, 101) and [101, 200) become [0, 152) and [152, 300).
// Clamping keeps rounding from reaching past the picture.
Span picture_span(std::int64_t start, std::int64_t length, std::int64_t origin, double factor,
                  std::int64_t limit) {
    const auto first = static_cast<std::int64_t>(std::llround(static_cast<double>(start - origin) * factor));
    const auto last =
        static_cast<std::int64_t>(std::llround(static_cast<double>(start + length - origin) * factor));
    return {std::clamp<std::int64_t>(first, 0, limit), std::clamp<std::int64_t>(last, 0, limit)};
}

// Sums in 64 bits, since a position plus a size can exceed 32. As the area must have a positive
// size, a desktop that holds it has one too, which output_in_picture relies on when it divides.
bool inside(const Monitor& area, const Monitor& desktop) {
    return area.width > 0 && area.height > 0 && area.x >= desktop.x && area.y >= desktop.y &&
           std::int64_t{area.x} + area.width <= std::int64_t{desktop.x} + desktop.width &&
           std::int64_t{area.y} + area.height <= std::int64_t{desktop.y} + desktop.height;
}

std::string describe(const Monitor& m) {
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "+" + std::to_string(m.x) + "+" +
           std::to_string(m.y);
}

}  // namespace

Outcome check_placement(const OutputPlacement& output) {
    // Written as !(scale > 0) so that NaN is refused as well; infinity passes that test and needs
    // its own.
    if (output.area.width <= 0 || output.area.height <= 0 || !(output.scale > 0) ||
        !std::isfinite(output.scale)) {
        return fail("output \"" + output.name + "\" has no usable size or scale");
    }
    return {};
}

std::expected<DesktopLayout, Error> layout_with_pointer(DesktopLayout layout, std::optional<std::size_t> pointer_output,
                                                        const char* compositor) {
    // Checked first, so that an empty layout gets this message even when the pointer's output is
    // missing too. The index itself is stored as given and must be below the number of outputs.
    if (layout.outputs.empty()) return fail(std::string(compositor) + " lists no active output");
    if (!pointer_output) return fail(std::string(compositor) + " names no output for the pointer");
    layout.pointer_output = *pointer_output;
    return layout;
}

Monitor desktop_bounds(const std::vector<OutputPlacement>& outputs) {
    if (outputs.empty()) return {};
    // Starts from the first output and not from zero, because the desktop need not touch the
    // origin. Outputs 1920x1080 at x -1920 and 2560x1440 at x 0 give left -1920, right 2560 and a
    // width of 4480.
    std::int64_t left = outputs.front().area.x, top = outputs.front().area.y;
    std::int64_t right = left + outputs.front().area.width, bottom = top + outputs.front().area.height;
    for (const OutputPlacement& output : outputs) {
        left = std::min<std::int64_t>(left, output.area.x);
        top = std::min<std::int64_t>(top, output.area.y);
        right = std::max<std::int64_t>(right, std::int64_t{output.area.x} + output.area.width);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{output.area.y} + output.area.height);
    }
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

std::expected<OutputInPicture, Error> output_in_picture(const Monitor& area, double scale,
                                                        const Monitor& desktop,
                                                        std::int32_t picture_width,
                                                        std::int32_t picture_height) {
    if (!inside(area, desktop)) {
        return fail("output " + describe(area) + " is not inside the desktop " + describe(desktop));
    }
    if (picture_width <= 0 || picture_height <= 0) return fail("the screenshot is empty");
    if (!(scale > 0) || !std::isfinite(scale)) return fail("output scale " + std::to_string(scale) + " is not usable");
    const double factor_x = static_cast<double>(picture_width) / desktop.width;
    const double factor_y = static_cast<double>(picture_height) / desktop.height;
    // Rounding to whole pixels may cost each side one pixel at the factor.
    if (std::abs(desktop.height * factor_x - picture_height) > factor_x + 1.0) {
        return fail("a " + std::to_string(picture_width) + "x" + std::to_string(picture_height) +
                    " screenshot does not show the " + describe(desktop) + " desktop");
    }
    // Each axis uses its own factor, so the desktop's far edges land exactly on the picture's even
    // when rounding made the two factors differ slightly.
    const Span xs = picture_span(area.x, area.width, desktop.x, factor_x, picture_width);
    const Span ys = picture_span(area.y, area.height, desktop.y, factor_y, picture_height);
    OutputInPicture result;
    result.source = {static_cast<std::int32_t>(xs.first), static_cast<std::int32_t>(ys.first),
                     static_cast<std::int32_t>(xs.last - xs.first), static_cast<std::int32_t>(ys.last - ys.first)};
    // Only here does the output's own scale count; it sets the size of the result, not where the
    // source lies.
    result.width = static_cast<std::int32_t>(std::llround(area.width * scale));
    result.height = static_cast<std::int32_t>(std::llround(area.height * scale));
    // A very small output in a reduced picture can round to nothing, which cut_out would refuse
    // later with a less telling message.
    if (result.source.width <= 0 || result.source.height <= 0 || result.width <= 0 || result.height <= 0) {
        return fail("output " + describe(area) + " covers no pixels of the screenshot");
    }
    return result;
}

std::expected<Image, Error> cut_out(const Image& picture, const PixelRect& source, std::int32_t width,
                                    std::int32_t height) {
    if (picture.layout != PixelLayout::rgba) return fail("cut_out reads RGBA pictures only");
    if (source.x < 0 || source.y < 0 || source.width <= 0 || source.height <= 0 ||
        std::int64_t{source.x} + source.width > picture.width ||
        std::int64_t{source.y} + source.height > picture.height) {
        return fail("the part to cut out is not inside the picture");
    }
    const auto bytes = picture.bytes();
    // The stride may be larger than a row's pixels need, but not smaller. Together with the length
    // check this keeps every row offset below within the buffer.
    if (picture.stride < static_cast<std::size_t>(picture.width) * bytes_per_pixel ||
        bytes.size() < picture.stride * static_cast<std::size_t>(picture.height)) {
        return fail("the picture holds fewer bytes than its size needs");
    }
    // Never more pixels than the portal drew.
    const std::int32_t out_width = std::clamp(width, 1, source.width);
    // Each axis is limited separately: a request larger than the source is cut to the source's
    // size, and zero or less becomes one pixel.
    const std::int32_t out_height = std::clamp(height, 1, source.height);

    Image out;
    out.width = out_width;
    out.height = out_height;
    out.stride = static_cast<std::size_t>(out_width) * bytes_per_pixel;
    out.layout = PixelLayout::rgba;
    out.pixels.resize(out.stride * static_cast<std::size_t>(out_height));

    // At equal size each target pixel would be the mean of a single one, so whole rows are copied
    // instead. The output's rows are packed without padding, hence out.stride is exactly the
    // number of bytes to copy.
    if (out_width == source.width && out_height == source.height) {
        for (std::int32_t row = 0; row < out_height; ++row) {
            const auto* from = bytes.data() + picture.stride * static_cast<std::size_t>(source.y + row) +
                               static_cast<std::size_t>(source.x) * bytes_per_pixel;
            std::copy_n(from, out.stride, out.pixels.data() + out.stride * static_cast<std::size_t>(row));
        }
        return out;
    }
    // Each target pixel is the mean of the source pixels it covers: exact
    // for a whole-number ratio, where the portal doubled every pixel.
    for (std::int32_t ty = 0; ty < out_height; ++ty) {
        // Block borders come from integer division, so one block ends where the next begins and no
        // row is skipped or counted twice. Three source rows into two targets give [0, 1) and [1,
        // 3). The product is taken in 64 bits to avoid overflow.
        const std::int64_t y0 = source.y + std::int64_t{ty} * source.height / out_height;
        const std::int64_t y1 =
            std::max(y0 + 1, source.y + (std::int64_t{ty} + 1) * source.height / out_height);
        for (std::int32_t tx = 0; tx < out_width; ++tx) {
            const std::int64_t x0 = source.x + std::int64_t{tx} * source.width / out_width;
            const std::int64_t x1 =
                std::max(x0 + 1, source.x + (std::int64_t{tx} + 1) * source.width / out_width);
            std::uint64_t sum[bytes_per_pixel] = {};
            for (std::int64_t y = y0; y < y1; ++y) {
                const auto* row = bytes.data() + picture.stride * static_cast<std::size_t>(y);
                for (std::int64_t x = x0; x < x1; ++x) {
                    for (std::size_t c = 0; c < bytes_per_pixel; ++c) {
                        sum[c] += row[static_cast<std::size_t>(x) * bytes_per_pixel + c];
                    }
                }
            }
            // At least one, as both ranges hold one pixel or more, so the division below is
            // defined.
            const auto count = static_cast<std::uint64_t>((y1 - y0) * (x1 - x0));
            auto* to = out.pixels.data() + out.stride * static_cast<std::size_t>(ty) +
                       static_cast<std::size_t>(tx) * bytes_per_pixel;
            for (std::size_t c = 0; c < bytes_per_pixel; ++c) {
                // Adding half the count rounds to nearest: two samples of 255 and two of 0 sum to
                // 510, and (510 + 2) / 4 gives 128 where plain division gives 127. Alpha is
                // averaged like the colours.
                to[c] = static_cast<unsigned char>((sum[c] + count / 2) / count);
            }
        }
    }
    return out;
}

}  // namespace quorvel::gtk
