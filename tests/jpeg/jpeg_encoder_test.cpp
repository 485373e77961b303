// The striped encoder against the single-pass TurboJPEG encoding, read back
// by libjpeg-turbo and by stb_image, an independent decoder, and walked
// marker by marker.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jpeg/test_picture.h"
#include "platform/jpeg/striped_jpeg_encoder.h"
#include "platform/jpeg/turbojpeg_encoder.h"

namespace quorvel::jpeg {
namespace {

using test::colour_at;
using test::picture;
using test::Rgb;

const char* layout_name(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::rgba: return "rgba";
        case PixelLayout::bgra: return "bgra";
        case PixelLayout::bgrx: return "bgrx";
    }
    return "?";
}

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    std::string problem;  // empty when decoded
};

// libjpeg-turbo, accurate IDCT, stopping at the first warning: a misplaced
// restart marker is only a warning to libjpeg otherwise.
Decoded decode_turbo(const std::string& jpeg) {
    Decoded out;
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    // TurboJPEG takes the size as unsigned long, 32 bits on Windows.
    const auto size = static_cast<unsigned long>(jpeg.size());
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(handle.get(), data, size, &out.width, &out.height, &subsampling,
                            &colourspace) != 0) {
        out.problem = tjGetErrorStr2(handle.get());
        return out;
    }
    if (subsampling != TJSAMP_420) out.problem = "subsampling " + std::to_string(subsampling) + ", not 4:2:0";
    out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
    if (tjDecompress2(handle.get(), data, size, out.rgb.data(), out.width, 0, out.height, TJPF_RGB,
                      TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING) != 0) {
        out.problem = tjGetErrorStr2(handle.get());
    }
    return out;
}

Decoded decode_stb(const std::string& jpeg) {
    Decoded out;
    int components = 0;
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()),
                                                  static_cast<int>(jpeg.size()), &out.width, &out.height,
                                                  &components, 3);
    if (pixels == nullptr) {
        out.problem = stbi_failure_reason();
        return out;
    }
    out.rgb.assign(pixels, pixels + static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
    stbi_image_free(pixels);
    return out;
}

// Largest difference of any channel of any pixel.
int max_difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// The largest difference, over every 16x16 block and channel, between the
// block's mean in the decoded pixels and in the picture. JPEG keeps block
// means within about 11 levels on this picture even where it blurs detail;
// swapped channels or rows from the wrong place are off by 16 to 180.
double block_mean_error(const Decoded& decoded, const Image& image) {
    double worst = 0;
    for (int by = 0; by < image.height; by += 16) {
        for (int bx = 0; bx < image.width; bx += 16) {
            std::array<double, 3> difference{};
            const int bottom = std::min(by + 16, image.height);
            const int right = std::min(bx + 16, image.width);
            for (int y = by; y < bottom; ++y) {
                for (int x = bx; x < right; ++x) {
                    const Rgb c = colour_at(x, y);
                    const unsigned char* p = &decoded.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
                    difference[0] += p[0] - c.r;
                    difference[1] += p[1] - c.g;
                    difference[2] += p[2] - c.b;
                }
            }
            for (double d : difference) worst = std::max(worst, std::abs(d) / ((bottom - by) * (right - bx)));
        }
    }
    return worst;
}

// What a baseline decoder finds walking the file marker by marker.
struct Walk {
    std::string problem;  // empty when the file is well-formed
    std::vector<unsigned char> markers;  // in order, standalone ones included
    std::vector<std::string_view> payloads;  // of each marker above; empty for standalone ones
    std::vector<int> restarts;  // the n of each RSTn in the scan
    std::optional<unsigned> restart_interval;

    std::optional<std::string_view> segment(unsigned char marker, int nth = 0) const {
        for (std::size_t i = 0; i < markers.size(); ++i) {
            if (markers[i] == marker && nth-- == 0) return payloads[i];
        }
        return std::nullopt;
    }
    int count(unsigned char marker) const {
        return static_cast<int>(std::count(markers.begin(), markers.end(), marker));
    }
};

unsigned byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
unsigned be16(std::string_view s, std::size_t i) { return byte(s, i) << 8 | byte(s, i + 1); }

Walk walk(std::string_view jpeg) {
    Walk w;
    if (jpeg.size() < 4 || be16(jpeg, 0) != 0xFFD8) {
        w.problem = "no SOI";
        return w;
    }
    w.markers.push_back(0xD8);
    w.payloads.emplace_back();
    std::size_t at = 2;
    bool in_scan = false;
    while (at < jpeg.size()) {
        if (in_scan) {
            if (byte(jpeg, at) != 0xFF) {
                ++at;
                continue;
            }
            if (at + 1 >= jpeg.size()) break;
            const unsigned next = byte(jpeg, at + 1);
            if (next == 0x00) {  // a stuffed 0xFF data byte
                at += 2;
                continue;
            }
            if (next >= 0xD0 && next <= 0xD7) {
                w.markers.push_back(static_cast<unsigned char>(next));
                w.payloads.emplace_back();
                w.restarts.push_back(static_cast<int>(next - 0xD0));
                at += 2;
                continue;
            }
            if (next != 0xD9) {
                w.problem = "marker " + std::to_string(next) + " inside the scan";
                return w;
            }
            w.markers.push_back(0xD9);
            w.payloads.emplace_back();
            if (at + 2 != jpeg.size()) w.problem = "bytes after EOI";
            return w;
        }
        if (at + 4 > jpeg.size() || byte(jpeg, at) != 0xFF) {
            w.problem = "no marker at offset " + std::to_string(at);
            return w;
        }
        const unsigned marker = byte(jpeg, at + 1);
        const std::size_t length = be16(jpeg, at + 2);
        if (length < 2 || at + 2 + length > jpeg.size()) {
            w.problem = "segment " + std::to_string(marker) + " runs past the end";
            return w;
        }
        w.markers.push_back(static_cast<unsigned char>(marker));
        w.payloads.push_back(jpeg.substr(at + 4, length - 2));
        if (marker == 0xDD && length == 4) w.restart_interval = be16(jpeg, at + 4);
        if (marker == 0xDA) in_scan = true;
        at += 2 + length;
    }
    w.problem = "no EOI";
    return w;
}

// Everything a reader of our JPEGs may rely on: one baseline JFIF frame of
// the whole size, YCbCr 4:2:0, one interleaved scan, and restart markers
// RST0..RST7 in turn exactly where the interval puts them.
void expect_well_formed(const std::string& jpeg, int width, int height) {
    const Walk w = walk(jpeg);
    ASSERT_EQ(w.problem, "");
    ASSERT_GE(w.markers.size(), 3u);
    EXPECT_EQ(w.markers[1], 0xE0) << "APP0 right after SOI";
    const auto app0 = w.segment(0xE0);
    ASSERT_TRUE(app0 && app0->size() >= 5);
    EXPECT_EQ(app0->substr(0, 5), std::string_view("JFIF\0", 5));

    EXPECT_EQ(w.count(0xC0), 1) << "one baseline frame";
    for (int sof : {0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}) {
        EXPECT_EQ(w.count(static_cast<unsigned char>(sof)), 0) << "frame type " << sof;
    }
    const auto sof = w.segment(0xC0);
    ASSERT_TRUE(sof && sof->size() == 15);
    EXPECT_EQ(byte(*sof, 0), 8u) << "precision";
    EXPECT_EQ(be16(*sof, 1), static_cast<unsigned>(height));
    EXPECT_EQ(be16(*sof, 3), static_cast<unsigned>(width));
    EXPECT_EQ(byte(*sof, 5), 3u) << "components";
    // Y 2x2 with table 0, Cb and Cr 1x1 with table 1.
    EXPECT_EQ(sof->substr(6), std::string_view("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9));

    EXPECT_EQ(w.count(0xDA), 1) << "one scan";
    const auto sos = w.segment(0xDA);
    ASSERT_TRUE(sos && sos->size() == 10);
    EXPECT_EQ(byte(*sos, 0), 3u) << "interleaved scan of all three components";
    EXPECT_EQ(sos->substr(7), std::string_view("\x00\x3f\x00", 3)) << "spectral selection of a sequential scan";
    EXPECT_EQ(w.markers.back(), 0xD9);

    const long mcus = long{(width + 15) / 16} * ((height + 15) / 16);
    if (w.restarts.empty()) {
        if (w.restart_interval) {
            EXPECT_GE(static_cast<long>(*w.restart_interval), mcus);
        }
        return;
    }
    ASSERT_TRUE(w.restart_interval.has_value()) << "restart markers without DRI";
    ASSERT_GT(*w.restart_interval, 0u);
    const long intervals = (mcus + *w.restart_interval - 1) / *w.restart_interval;
    EXPECT_EQ(static_cast<long>(w.restarts.size()), intervals - 1);
    for (std::size_t i = 0; i < w.restarts.size(); ++i) {
        ASSERT_EQ(w.restarts[i], static_cast<int>(i % 8)) << "restart marker " << i;
    }
}

std::string reference_jpeg(const Image& image, int quality) {
    TurboJpegEncoder reference;
    auto jpeg = reference.encode(image, quality);
    return jpeg ? *jpeg : std::string();
}

// The picture through the striped encoder decodes, with either decoder, to
// exactly the pixels of the single-pass encoding: the strips hold the same
// DCT coefficients, only the restart markers and DC prediction differ.
// The JPEG is left in `jpeg`.
void expect_same_picture_as_single_pass(StripedJpegEncoder& encoder, const Image& image, int quality,
                                        std::string* jpeg = nullptr) {
    const std::string reference = reference_jpeg(image, quality);
    ASSERT_FALSE(reference.empty());
    auto striped = encoder.encode(image, quality);
    ASSERT_TRUE(striped.has_value()) << striped.error().message;
    if (jpeg != nullptr) *jpeg = *striped;
    expect_well_formed(*striped, image.width, image.height);

    // Two decoders that share no code, so neither one's quirks hide a fault.
    for (const auto& [decoder, decode] :
         {std::pair{"libjpeg-turbo", &decode_turbo}, std::pair{"stb_image", &decode_stb}}) {
        SCOPED_TRACE(decoder);
        const Decoded ours = decode(*striped);
        const Decoded theirs = decode(reference);
        ASSERT_EQ(ours.problem, "");
        ASSERT_EQ(theirs.problem, "");
        ASSERT_EQ(ours.width, image.width);
        ASSERT_EQ(ours.height, image.height);
        EXPECT_EQ(max_difference(ours.rgb, theirs.rgb), 0);
        // And the pixels are the picture's, not merely the same as the reference.
        EXPECT_LT(block_mean_error(ours, image), 14.0);
    }
}

TEST(StripedJpegEncoder, DecodesToTheSinglePassPicturesAtEverySize) {
    struct Size {
        int width, height;
    };
    // Multiples of 16 and not, more strips than RST0..RST7 can number, a
    // last strip that is cut short, pictures lower than one strip.
    const std::array<Size, 8> sizes = {{{3840, 2160},
                                        {1366, 768},
                                        {1000, 1000},
                                        {16, 2000},
                                        {4000, 24},
                                        {17, 9},
                                        {1, 1},
                                        {1, 300}}};
    std::size_t most_restarts = 0;
    for (unsigned threads : {2u, 5u}) {
        StripedJpegEncoder encoder(threads);
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                         std::to_string(threads) + " threads");
            std::string jpeg;
            expect_same_picture_as_single_pass(encoder, picture(size.width, size.height, PixelLayout::bgrx), 85,
                                               &jpeg);
            const std::size_t restarts = walk(jpeg).restarts.size();
            if (size.width * size.height >= 1'000'000) {
                EXPECT_GT(restarts, 0u) << "a screen is cut into strips";
            }
            most_restarts = std::max(most_restarts, restarts);
        }
    }
    EXPECT_GT(most_restarts, 8u) << "the restart markers' numbers wrapped around";
}

TEST(StripedJpegEncoder, ReadsEachLayoutInItsOwnChannelOrder) {
    StripedJpegEncoder encoder(3);
    for (PixelLayout layout : {PixelLayout::rgba, PixelLayout::bgra, PixelLayout::bgrx}) {
        for (std::size_t padding : {std::size_t{0}, std::size_t{20}}) {
            SCOPED_TRACE(std::string(layout_name(layout)) + ", padding " + std::to_string(padding));
            expect_same_picture_as_single_pass(encoder, picture(1366, 768, layout, padding), 85);
            expect_same_picture_as_single_pass(encoder, picture(17, 9, layout, padding), 85);
        }
    }
}

// With nothing to share the work with, the encoder makes TurboJPEG's own
// bytes: the same headers, tables, DCT and Huffman coding, at every
// quality, including those at which TurboJPEG changes its DCT.
TEST(StripedJpegEncoder, OnOneThreadWritesTurboJpegsBytes) {
    StripedJpegEncoder encoder(1);
    ASSERT_EQ(encoder.threads(), 1u);
    for (int quality : {1, 50, 85, 95, 96, 100}) {
        for (PixelLayout layout : {PixelLayout::rgba, PixelLayout::bgrx}) {
            const Image image = picture(333, 250, layout);
            SCOPED_TRACE("quality " + std::to_string(quality) + ", " + layout_name(layout));
            auto ours = encoder.encode(image, quality);
            ASSERT_TRUE(ours.has_value()) << ours.error().message;
            EXPECT_TRUE(*ours == reference_jpeg(image, quality));
        }
    }
}

// The tables of ITU-T T.81 Annex K, in natural order.
constexpr std::array<int, 64> annex_k_luminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49,  64,  78,  87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> annex_k_chrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

using Table = std::array<int, 64>;

// The quantisation tables 0 (luminance) and 1 (chrominance) in natural
// order; tables may share a DQT segment or have one each. Fails the test
// on 16-bit entries, which baseline JPEG has not.
std::array<std::optional<Table>, 2> quantisation_tables(const Walk& w) {
    // Position in natural order of the k-th coefficient in zigzag order.
    constexpr std::array<int, 64> zigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    std::array<std::optional<Table>, 2> tables;
    for (int nth = 0; auto dqt = w.segment(0xDB, nth); ++nth) {
        for (std::size_t at = 0; at + 65 <= dqt->size(); at += 65) {
            EXPECT_EQ(byte(*dqt, at) >> 4, 0u) << "8-bit entries";
            const unsigned id = byte(*dqt, at) & 15;
            if (id >= 2) {
                ADD_FAILURE() << "table " << id;
                continue;
            }
            Table natural{};
            for (int k = 0; k < 64; ++k) natural[zigzag[k]] = static_cast<int>(byte(*dqt, at + 1 + k));
            tables[id] = natural;
        }
    }
    return tables;
}

// Quality 85 scales the tables as the IJG does: (entry * 30 + 50) / 100.
TEST(StripedJpegEncoder, UsesTheStandardTablesScaledForQuality85) {
    // Huffman code counts by length of K.3: DC and AC, luminance and
    // chrominance. Optimised tables would differ.
    const std::array<std::string_view, 4> huffman = {
        std::string_view("\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00", 16),
        std::string_view("\x00\x02\x01\x03\x03\x02\x04\x03\x05\x05\x04\x04\x00\x00\x01\x7d", 16),
        std::string_view("\x00\x03\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00", 16),
        std::string_view("\x00\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77", 16)};

    StripedJpegEncoder encoder(2);
    auto jpeg = encoder.encode(picture(1920, 1080, PixelLayout::bgrx), 85);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
    const Walk w = walk(*jpeg);
    ASSERT_EQ(w.problem, "");
    ASSERT_FALSE(w.restarts.empty()) << "a picture this size is cut into strips";

    const auto tables = quantisation_tables(w);
    ASSERT_TRUE(tables[0] && tables[1]);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ((*tables[0])[i], std::clamp((annex_k_luminance[i] * 30 + 50) / 100, 1, 255)) << "luminance " << i;
        EXPECT_EQ((*tables[1])[i], std::clamp((annex_k_chrominance[i] * 30 + 50) / 100, 1, 255))
            << "chrominance " << i;
    }
    // The first entries in zigzag order, 16 and 11 scaled.
    EXPECT_EQ((*tables[0])[0], 5);
    EXPECT_EQ((*tables[0])[1], 3);

    std::vector<std::string_view> counts;
    for (int nth = 0; auto dht = w.segment(0xC4, nth); ++nth) {
        for (std::size_t at = 0; at + 17 <= dht->size();) {
            const std::string_view bits = dht->substr(at + 1, 16);
            counts.push_back(bits);
            std::size_t values = 0;
            for (char c : bits) values += static_cast<unsigned char>(c);
            at += 17 + values;
        }
    }
    ASSERT_EQ(counts.size(), 4u);
    for (std::string_view expected : huffman) {
        EXPECT_NE(std::find(counts.begin(), counts.end(), expected), counts.end());
    }
}

// Every other quality by the IJG rule: 5000 / q below 50, 200 - 2q from 50
// on, each entry (e * scale + 50) / 100 kept within 1..255 for baseline.
TEST(StripedJpegEncoder, ScalesTheStandardTablesByTheIjgRuleAtEveryQuality) {
    StripedJpegEncoder encoder(2);
    const Image image = picture(64, 48, PixelLayout::bgrx);
    for (int quality : {1, 10, 30, 49, 50, 75, 95, 96, 100}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        auto jpeg = encoder.encode(image, quality);
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
        expect_well_formed(*jpeg, image.width, image.height);
        const auto tables = quantisation_tables(walk(*jpeg));
        ASSERT_TRUE(tables[0] && tables[1]);
        const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ((*tables[0])[i], std::clamp((annex_k_luminance[i] * scale + 50) / 100, 1, 255))
                << "luminance " << i;
            EXPECT_EQ((*tables[1])[i], std::clamp((annex_k_chrominance[i] * scale + 50) / 100, 1, 255))
                << "chrominance " << i;
        }
    }
}

// Pixels the capture shares with the display server (or a DIB section)
// encode exactly as the same bytes held by the Image itself.
TEST(StripedJpegEncoder, ReadsSharedPixels) {
    StripedJpegEncoder encoder(2);
    const Image owned = picture(1366, 768, PixelLayout::bgrx, 0);
    Image shared{owned.width, owned.height, owned.stride, owned.layout, {}, {}, 0};
    const auto copy = std::make_shared<std::vector<unsigned char>>(owned.pixels);
    shared.shared_pixels = std::shared_ptr<const unsigned char>(copy, copy->data());
    shared.shared_size = copy->size();
    const auto from_shared = encoder.encode(shared, 85);
    const auto from_owned = encoder.encode(owned, 85);
    ASSERT_TRUE(from_shared.has_value()) << from_shared.error().message;
    ASSERT_TRUE(from_owned.has_value()) << from_owned.error().message;
    EXPECT_TRUE(*from_shared == *from_owned);
}

// Buffers kept from a large picture must not leak into a smaller one, and
// callers on several threads take turns.
TEST(StripedJpegEncoder, KeepsEachPictureApartAcrossCallsAndThreads) {
    StripedJpegEncoder encoder(2);
    const Image large = picture(1920, 1080, PixelLayout::bgrx);
    const Image small = picture(640, 360, PixelLayout::rgba);
    const std::string large_reference = reference_jpeg(large, 85);
    const std::string small_reference = reference_jpeg(small, 85);
    const Decoded large_pixels = decode_turbo(large_reference);
    const Decoded small_pixels = decode_turbo(small_reference);

    std::vector<std::string> results(6);
    {
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < results.size(); ++i) {
            callers.emplace_back([&, i] {
                auto jpeg = encoder.encode(i % 2 == 0 ? large : small, 85);
                if (jpeg) results[i] = std::move(*jpeg);
            });
        }
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const Decoded decoded = decode_turbo(results[i]);
        ASSERT_EQ(decoded.problem, "");
        const Decoded& expected = i % 2 == 0 ? large_pixels : small_pixels;
        ASSERT_EQ(decoded.width, expected.width);
        ASSERT_EQ(decoded.height, expected.height);
        EXPECT_EQ(max_difference(decoded.rgb, expected.rgb), 0);
    }
}

// One string kept through pictures of falling and rising sizes, striped
// and not: each time exactly the bytes encode() returns, nothing left over
// from a longer JPEG before it, and a refused picture in between changes
// nothing after it.
TEST(StripedJpegEncoder, EncodesIntoAKeptStringAsEncodeDoes) {
    StripedJpegEncoder encoder(2);
    const std::vector<Image> pictures = {picture(1920, 1080, PixelLayout::bgrx), picture(640, 360, PixelLayout::rgba),
                                         picture(17, 9, PixelLayout::bgra), picture(1366, 768, PixelLayout::bgrx),
                                         picture(3840, 2160, PixelLayout::bgrx)};
    Image refused = pictures[1];
    refused.height = 0;
    std::string kept;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const auto expected = encoder.encode(pictures[i], 85);
        ASSERT_TRUE(expected.has_value()) << expected.error().message;
        const auto done = encoder.encode_into(pictures[i], 85, kept);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_TRUE(kept == *expected) << kept.size() << " bytes, " << expected->size() << " expected";

        const auto failed = encoder.encode_into(refused, 85, kept);
        ASSERT_FALSE(failed.has_value());
        EXPECT_FALSE(failed.error().message.empty());
    }
}

TEST(StripedJpegEncoder, RefusesWhatItCannotEncode) {
    struct Case {
        const char* what;
        Image image;
        int quality;
    };
    const Image good = picture(40, 40, PixelLayout::bgrx);
    auto with = [&](auto change) {
        Image image = good;
        change(image);
        return image;
    };
    const std::vector<Case> cases = {
        {"zero height", with([](Image& i) { i.height = 0; }), 85},
        {"stride under four bytes a pixel", with([](Image& i) { i.stride = 159; }), 85},
        {"one byte short", with([](Image& i) { i.pixels.pop_back(); }), 85},
        {"wider than JPEG allows", with([](Image& i) { i.width = 70000, i.stride = 280000, i.height = 1; }), 85},
        {"quality 0", good, 0},
        {"quality 101", good, 101},
    };
    StripedJpegEncoder encoder(2);
    for (const Case& c : cases) {
        auto jpeg = encoder.encode(c.image, c.quality);
        ASSERT_FALSE(jpeg.has_value()) << c.what;
        EXPECT_FALSE(jpeg.error().message.empty()) << c.what;
    }
    // Still fine afterwards.
    expect_same_picture_as_single_pass(encoder, good, 85);
}

}  // namespace
}  // namespace quorvel::jpeg
