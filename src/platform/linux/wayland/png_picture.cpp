/*
 * Decodes a PNG held in memory into an 8-bit RGBA Image with libpng's simplified API. The header
 * is read first and its size checked, then the pixel buffer is allocated and filled. PngReader
 * frees libpng's state on each way out.
 */
#include "platform/linux/wayland/png_picture.h"

#include <png.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quorvel::gtk {
namespace {

// A desktop of several 8K outputs stays well inside this.
constexpr std::uint64_t pixel_limit = std::uint64_t{1} << 28;

// libpng's simplified reader keeps its state until finished or freed.
class PngReader {
public:
    PngReader() {
        // libpng refuses an image whose version is not set before reading begins; its other fields
        // must start at zero, which the member's initializer sees to.
        image_.version = PNG_IMAGE_VERSION;
    }
    ~PngReader() { png_image_free(&image_); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    png_image& image() { return image_; }

private:
    png_image image_{};
};

}  // namespace

std::expected<Image, Error> decode_png(std::string_view bytes) {
    PngReader reader;
    png_image& png = reader.image();
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        return fail(std::string("the screenshot is not a PNG picture: ") + png.message);
    }
    // The size comes from the file's header, so it is checked before memory is allocated for it.
    // The product is taken in 64 bits so it cannot wrap. The limit of 268435456 pixels amounts to
    // 1 GiB at four bytes each.
    if (png.width == 0 || png.height == 0 || std::uint64_t{png.width} * png.height > pixel_limit ||
        png.width > static_cast<png_uint_32>(std::numeric_limits<std::int32_t>::max() / 4)) {
        return fail("the screenshot's size " + std::to_string(png.width) + "x" + std::to_string(png.height) +
                    " is not usable");
    }
    // Set after the header is read, which fills in the file's own format, and before the stride
    // and size macros, which compute from this field. A 1920x1080 picture gets a stride of 7680
    // and 8294400 bytes.
    png.format = PNG_FORMAT_RGBA;
    Image picture;
    picture.width = static_cast<std::int32_t>(png.width);
    picture.height = static_cast<std::int32_t>(png.height);
    picture.stride = PNG_IMAGE_ROW_STRIDE(png);
    picture.layout = PixelLayout::rgba;
    picture.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, picture.pixels.data(), static_cast<png_int_32>(picture.stride),
                               nullptr)) {
        return fail(std::string("the screenshot's PNG data is damaged: ") + png.message);
    }
    return picture;
}

}  // namespace quorvel::gtk
