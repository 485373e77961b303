/*
 * Checks the path from a screenshot of the whole desktop to the picture of one output.
 * desktop_bounds gives the rectangle around the outputs, output_in_picture uses it to find an
 * output's rectangle in picture pixels and the size it should end up with, and cut_out copies that
 * part, shrinking it if needed. Placement is tested with tables, and the cutting with generated
 * pictures whose pixel values tell their own position.
 */
#include "platform/linux/wayland/desktop_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::gtk {
namespace {

struct PlacementCase {
    std::string name;
    std::vector<OutputPlacement> outputs;
    std::size_t wanted;  // which output to cut out
    std::int32_t picture_width;
    std::int32_t picture_height;
    // First the rectangle in the picture's pixels, then the output's own pixel size. The two sizes
    // differ when the picture was drawn at a higher scale than the output's.
    OutputInPicture expected;
};

class OutputInPictureTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(OutputInPictureTest, FindsTheOutputAndItsOwnPixelSize) {
    const PlacementCase& c = GetParam();
    // Picture size over desktop size gives the drawing factor. With B at {640, 0, 400, 300} the
    // desktop is 1040x480, so a 2080x960 picture has factor 2 and B starts at 1280. Positions
    // count from the desktop's corner: with A at x = -640, an output at x = 0 starts at 640.
    const Monitor desktop = desktop_bounds(c.outputs);
    const OutputPlacement& output = c.outputs[c.wanted];
    auto place = output_in_picture(output.area, output.scale, desktop, c.picture_width, c.picture_height);
    ASSERT_TRUE(place) << place.error().message;
    EXPECT_EQ(*place, c.expected);
}

// Pictures as grim draws them: the whole desktop at its highest scale.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OutputInPictureTest,
    ::testing::Values(
        PlacementCase{"one_output", {{"A", {0, 0, 640, 480}, 1.0}}, 0, 640, 480, {{0, 0, 640, 480}, 640, 480}},
        // Scale 1 on the left, scale 2 on the right: the picture is drawn at
        // 2, so the right output comes out as it is, the left one halved.
        PlacementCase{"right_output_at_scale_2",
                      {{"A", {0, 0, 640, 480}, 1.0}, {"B", {640, 0, 400, 300}, 2.0}},
                      1, 2080, 960, {{1280, 0, 800, 600}, 800, 600}},
        PlacementCase{"left_output_at_scale_1_beside_scale_2",
                      {{"A", {0, 0, 640, 480}, 1.0}, {"B", {640, 0, 400, 300}, 2.0}},
                      0, 2080, 960, {{0, 0, 1280, 960}, 640, 480}},
        PlacementCase{"fractional_scale", {{"A", {0, 0, 1280, 720}, 1.5}}, 0, 1920, 1080,
                      {{0, 0, 1920, 1080}, 1920, 1080}},
        PlacementCase{"desktop_not_at_origin",
                      {{"A", {-640, 0, 640, 480}, 1.0}, {"B", {0, 100, 800, 600}, 1.0}},
                      1, 1440, 700, {{640, 100, 800, 600}, 800, 600}},
        PlacementCase{"stacked_vertically",
                      {{"A", {0, 0, 800, 600}, 1.0}, {"B", {0, 600, 800, 600}, 1.0}},
                      1, 800, 1200, {{0, 600, 800, 600}, 800, 600}}),
    [](const auto& param_info) { return param_info.param.name; });

struct RefusalCase {
    std::string name;
    Monitor area;
    double scale;
    Monitor desktop;
    std::int32_t picture_width;
    std::int32_t picture_height;
};

class OutputInPictureRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OutputInPictureRefusalTest, Fails) {
    const RefusalCase& c = GetParam();
    EXPECT_FALSE(output_in_picture(c.area, c.scale, c.desktop, c.picture_width, c.picture_height));
}

// A picture must stretch the desktop equally both ways. 640x480 for a desktop of 1280x480 gives
// 0.5 across and 1 down, so it is refused. The area outside the desktop starts at x = 640, exactly
// where the desktop ends.
INSTANTIATE_TEST_SUITE_P(
    Mismatches, OutputInPictureRefusalTest,
    ::testing::Values(RefusalCase{"area_outside_desktop", {640, 0, 640, 480}, 1.0, {0, 0, 640, 480}, 640, 480},
                      RefusalCase{"empty_area", {0, 0, 0, 480}, 1.0, {0, 0, 640, 480}, 640, 480},
                      // The portal showed one output only, not the desktop.
                      RefusalCase{"picture_of_another_shape", {0, 0, 640, 480}, 1.0, {0, 0, 1280, 480}, 640, 480},
                      RefusalCase{"empty_picture", {0, 0, 640, 480}, 1.0, {0, 0, 640, 480}, 0, 0},
                      RefusalCase{"no_scale", {0, 0, 640, 480}, 0.0, {0, 0, 640, 480}, 640, 480}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(DesktopBoundsTest, CoversEveryOutput) {
    // The right edges are 200 and 300 and the bottom edges 250 and 70, so the bounds run from -100
    // to 300 and from -30 to 250. B's scale of 2 plays no part.
    const Monitor bounds = desktop_bounds({{"A", {-100, 50, 300, 200}, 1.0}, {"B", {200, -30, 100, 100}, 2.0}});
    EXPECT_EQ(bounds.x, -100);
    EXPECT_EQ(bounds.y, -30);
    EXPECT_EQ(bounds.width, 400);
    EXPECT_EQ(bounds.height, 280);
    EXPECT_EQ(desktop_bounds({}).width, 0);
}

// Each pixel's bytes say where it is: red = x, green = y.
Image numbered_picture(std::int32_t width, std::int32_t height, std::size_t padding) {
    Image picture;
    picture.width = width;
    picture.height = height;
    // Padding widens each row past its pixels. At width 20 and padding 12 a row takes 92 bytes.
    picture.stride = static_cast<std::size_t>(width) * 4 + padding;
    // Padding keeps the value 0xEE, so code that took rows as tightly packed would pick up wrong
    // colours.
    picture.pixels.assign(picture.stride * static_cast<std::size_t>(height), 0xEE);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            unsigned char* p = picture.pixels.data() + picture.stride * y + x * 4;
            // Coordinates wrap at 256, so pictures have to stay within 256 pixels a side for
            // positions to be unique.
            p[0] = static_cast<unsigned char>(x);
            p[1] = static_cast<unsigned char>(y);
            p[2] = 7;
            p[3] = 255;
        }
    }
    return picture;
}

const unsigned char* pixel(const Image& image, std::int32_t x, std::int32_t y) {
    // Steps by the image's own stride, so it reads padded and packed pictures alike. The
    // coordinates are not checked.
    return image.bytes().data() + image.stride * y + x * 4;
}

TEST(CutOutTest, CopiesThePartAtItsSizeWhateverTheStride) {
    const Image picture = numbered_picture(20, 10, 12);
    auto part = cut_out(picture, {5, 3, 8, 4}, 8, 4);
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ(part->width, 8);
    EXPECT_EQ(part->height, 4);
    // Eight pixels of 4 bytes: the source's padding is not carried over.
    EXPECT_EQ(part->stride, 32u);
    EXPECT_EQ(part->layout, PixelLayout::rgba);
    for (std::int32_t y = 0; y < 4; ++y) {
        for (std::int32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(pixel(*part, x, y)[0], 5 + x);
            EXPECT_EQ(pixel(*part, x, y)[1], 3 + y);
        }
    }
}

TEST(CutOutTest, HalvesAPartDrawnAtTwiceItsSizeByAveraging) {
    // Each 2x2 block of the source holds the values x and y of its pixels;
    // its mean is the block's centre.
    const Image picture = numbered_picture(16, 8, 0);
    auto part = cut_out(picture, {4, 2, 8, 4}, 4, 2);
    ASSERT_TRUE(part) << part.error().message;
    ASSERT_EQ(part->width, 4);
    ASSERT_EQ(part->height, 2);
    for (std::int32_t y = 0; y < 2; ++y) {
        for (std::int32_t x = 0; x < 4; ++x) {
            // Mean of 4 + 2x and 5 + 2x is 4.5 + 2x, rounded half up.
            EXPECT_EQ(pixel(*part, x, y)[0], 5 + 2 * x);
            // Rows 2 + 2y and 3 + 2y average to 2.5 + 2y, which rounds up to 3 + 2y.
            EXPECT_EQ(pixel(*part, x, y)[1], 3 + 2 * y);
            EXPECT_EQ(pixel(*part, x, y)[2], 7);
        }
    }
}

TEST(CutOutTest, NeverEnlarges) {
    const Image picture = numbered_picture(10, 10, 0);
    // Asks for 10x10 from a 5x5 part, which must come back at 5x5.
    auto part = cut_out(picture, {0, 0, 5, 5}, 10, 10);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->width, 5);
    EXPECT_EQ(part->height, 5);
}

TEST(CutOutTest, RefusesPartsOutsideThePictureAndShortPictures) {
    Image picture = numbered_picture(10, 10, 0);
    // Columns 5 to 10 are asked for, but the last one is 9.
    EXPECT_FALSE(cut_out(picture, {5, 5, 6, 5}, 6, 5));
    EXPECT_FALSE(cut_out(picture, {-1, 0, 5, 5}, 5, 5));
    // With 399 bytes instead of 400 the picture is refused, even though the 5x5 part asked for
    // lies wholly in the bytes that remain.
    picture.pixels.resize(picture.pixels.size() - 1);
    EXPECT_FALSE(cut_out(picture, {0, 0, 5, 5}, 5, 5));
}

}  // namespace
}  // namespace quorvel::gtk
