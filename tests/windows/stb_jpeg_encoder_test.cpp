// The JPEG encoder's output walked marker by marker and read back by
// stb_image, an independent decoder.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/stb_jpeg_encoder.h"

namespace quorvel::win {
namespace {

// ITU-T T.81 Annex K, tables K.1 and K.2, in row order.
constexpr std::array<int, 64> annex_k_luminance{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40, 57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> annex_k_chrominance{
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Row-order index of each position of the zigzag order DQT uses.
constexpr std::array<int, 64> zigzag_to_row_order{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int ijg_entry(int entry, int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const int value = (entry * scale + 50) / 100;
    return value < 1 ? 1 : value > 255 ? 255 : value;
}

struct Rgb {
    int r, g, b;
};

// Flat 16 x 16 tiles, so every decoded pixel away from a tile edge has its
// tile's colour whatever the chroma subsampling.
Rgb tile_colour(int x, int y) {
    static constexpr std::array<Rgb, 6> palette{{{200, 40, 40}, {40, 180, 60}, {30, 50, 220}, {240, 240, 240},
                                                 {20, 20, 20}, {250, 200, 30}}};
    return palette[static_cast<std::size_t>((x / 16 + 2 * (y / 16)) % 6)];
}

// Rows padded and the fourth byte noise: neither may show in the JPEG.
Image picture(int width, int height, PixelLayout layout) {
    Image image{width, height, static_cast<std::size_t>(width) * 4 + 20, layout, {}, {}, 0};
    image.pixels.assign(image.stride * static_cast<std::size_t>(height), 0x5a);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = tile_colour(x, y);
            unsigned char* p = image.pixels.data() + static_cast<std::size_t>(y) * image.stride + x * 4;
            const bool red_first = layout == PixelLayout::rgba;
            p[0] = static_cast<unsigned char>(red_first ? c.r : c.b);
            p[1] = static_cast<unsigned char>(c.g);
            p[2] = static_cast<unsigned char>(red_first ? c.b : c.r);
            p[3] = static_cast<unsigned char>((x * 31 + y * 17) & 0xff);
        }
    }
    return image;
}

struct Markers {
    bool jfif = false;
    std::optional<std::array<int, 64>> luminance_table;    // as stored (zigzag)
    std::optional<std::array<int, 64>> chrominance_table;  // as stored (zigzag)
    std::vector<int> frames;  // SOFn marker bytes
    int width = 0;
    int height = 0;
    int components = 0;
    int luma_sampling = 0;
};

// Walks the segments up to the start of scan.
std::optional<Markers> read_markers(const std::string& jpeg) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg.at(i)); };
    if (jpeg.size() < 4 || byte(0) != 0xff || byte(1) != 0xd8) return std::nullopt;
    Markers markers;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (byte(at) != 0xff) return std::nullopt;
        const int marker = byte(at + 1);
        const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
        const std::size_t body = at + 4;
        if (marker == 0xda) return markers;  // start of scan
        if (marker == 0xe0 && jpeg.compare(body, 5, std::string("JFIF\0", 5)) == 0) markers.jfif = true;
        if (marker == 0xdb) {
            for (std::size_t t = body; t + 65 <= at + 2 + length; t += 65) {
                if ((byte(t) >> 4) != 0) return std::nullopt;  // 16-bit entries are not baseline
                std::array<int, 64> table{};
                for (std::size_t i = 0; i < 64; ++i) table[i] = byte(t + 1 + i);
                ((byte(t) & 0x0f) == 0 ? markers.luminance_table : markers.chrominance_table) = table;
            }
        }
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            markers.frames.push_back(marker);
            markers.height = byte(body + 1) << 8 | byte(body + 2);
            markers.width = byte(body + 3) << 8 | byte(body + 4);
            markers.components = byte(body + 5);
            markers.luma_sampling = byte(body + 7);
        }
        at += 2 + length;
    }
    return std::nullopt;
}

TEST(StbJpegEncoder, WritesBaselineJfifWithTheIjgScaledAnnexKTables) {
    StbJpegEncoder encoder;
    const Image image = picture(64, 48, PixelLayout::bgrx);
    for (const int quality : {85, 30, 50, 100, 1}) {
        SCOPED_TRACE(quality);
        const auto jpeg = encoder.encode(image, quality);
        ASSERT_TRUE(jpeg) << jpeg.error().message;
        const auto markers = read_markers(*jpeg);
        ASSERT_TRUE(markers);
        EXPECT_TRUE(markers->jfif);
        ASSERT_EQ(markers->frames, std::vector<int>{0xc0});  // baseline, one frame
        EXPECT_EQ(markers->width, 64);
        EXPECT_EQ(markers->height, 48);
        EXPECT_EQ(markers->components, 3);
        ASSERT_TRUE(markers->luminance_table && markers->chrominance_table);
        for (std::size_t k = 0; k < 64; ++k) {
            const auto row_order = static_cast<std::size_t>(zigzag_to_row_order[k]);
            EXPECT_EQ((*markers->luminance_table)[k], ijg_entry(annex_k_luminance[row_order], quality)) << k;
            EXPECT_EQ((*markers->chrominance_table)[k], ijg_entry(annex_k_chrominance[row_order], quality)) << k;
        }
    }
    // At 85 the rule is (entry * 30 + 50) / 100: the first entries 16, 11.
    const auto markers = read_markers(*encoder.encode(image, 85));
    EXPECT_EQ((*markers->luminance_table)[0], 5);
    EXPECT_EQ((*markers->luminance_table)[1], 3);
    // 4:2:0 at quality 85.
    EXPECT_EQ(markers->luma_sampling, 0x22);
}

TEST(StbJpegEncoder, EveryLayoutDecodesToItsColours) {
    StbJpegEncoder encoder;
    for (const PixelLayout layout : {PixelLayout::rgba, PixelLayout::bgra, PixelLayout::bgrx}) {
        SCOPED_TRACE(static_cast<int>(layout));
        // Sizes that are not whole 16-pixel blocks test the edge handling.
        const Image image = picture(100, 37, layout);
        const auto jpeg = encoder.encode(image, 85);
        ASSERT_TRUE(jpeg) << jpeg.error().message;
        int width = 0;
        int height = 0;
        int channels = 0;
        const std::unique_ptr<unsigned char, void (*)(void*)> decoded(
            stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg->data()), static_cast<int>(jpeg->size()),
                                  &width, &height, &channels, 3),
            stbi_image_free);
        ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
        ASSERT_EQ(width, 100);
        ASSERT_EQ(height, 37);
        // Tile centres; the tiles match the 16 x 16 blocks, so each block is flat.
        for (int y = 8; y < height; y += 16) {
            for (int x = 8; x < width; x += 16) {
                const Rgb want = tile_colour(x, y);
                const unsigned char* p = decoded.get() + (static_cast<std::size_t>(y) * width + x) * 3;
                EXPECT_LE(std::abs(p[0] - want.r), 10) << x << "," << y;
                EXPECT_LE(std::abs(p[1] - want.g), 10) << x << "," << y;
                EXPECT_LE(std::abs(p[2] - want.b), 10) << x << "," << y;
            }
        }
    }
}

TEST(StbJpegEncoder, ReadsSharedPixels) {
    const Image owned = picture(32, 16, PixelLayout::bgrx);
    Image shared{32, 16, owned.stride, PixelLayout::bgrx, {}, {}, 0};
    const auto copy = std::make_shared<std::vector<unsigned char>>(owned.pixels);
    shared.shared_pixels = std::shared_ptr<const unsigned char>(copy, copy->data());
    shared.shared_size = copy->size();
    StbJpegEncoder encoder;
    EXPECT_EQ(encoder.encode(shared, 85).value_or("a"), encoder.encode(owned, 85).value_or("b"));
}

TEST(StbJpegEncoder, RefusesWhatItCannotEncode) {
    StbJpegEncoder encoder;
    const Image good = picture(16, 16, PixelLayout::rgba);
    Image short_stride = good;
    short_stride.stride = 16 * 4 - 1;
    Image short_data = good;
    // The last row needs no padding after it, only its pixels.
    short_data.pixels.resize(good.stride * 15 + 16 * 4 - 1);
    Image exact_data = good;
    exact_data.pixels.resize(good.stride * 15 + 16 * 4);
    const Image empty{0, 16, 64, PixelLayout::rgba, {}, {}, 0};
    const Image too_wide{70000, 1, 280000, PixelLayout::rgba, {}, {}, 0};
    const struct {
        const char* name;
        const Image* image;
        int quality;
    } cases[] = {{"quality 0", &good, 0},          {"quality 101", &good, 101},
                 {"short stride", &short_stride, 85}, {"short data", &short_data, 85},
                 {"empty", &empty, 85},           {"wider than JPEG allows", &too_wide, 85}};
    for (const auto& c : cases) {
        const auto result = encoder.encode(*c.image, c.quality);
        ASSERT_FALSE(result) << c.name;
        EXPECT_FALSE(result.error().message.empty()) << c.name;
    }
    EXPECT_TRUE(encoder.encode(good, 85));
    EXPECT_TRUE(encoder.encode(exact_data, 85));
}

}  // namespace
}  // namespace quorvel::win
