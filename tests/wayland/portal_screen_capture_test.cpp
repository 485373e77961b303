#include "platform/linux/wayland/portal_screen_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/wayland/png_picture.h"
#include "support/temp_folder.h"
#include "wayland/png_fixture.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using test_support::Colour;
using test_support::Patch;

constexpr Colour red{220, 30, 30};
constexpr Colour blue{30, 40, 210};

// Two outputs side by side as grim draws them: scale 1 on the left, scale 2
// on the right, the whole desktop at 2.
const DesktopLayout two_outputs{{{"LEFT", {0, 0, 64, 48}, 1.0}, {"RIGHT", {64, 0, 40, 30}, 2.0}}, 1};
const std::vector<Patch> two_outputs_picture{{0, 0, 128, 96, red}, {128, 0, 80, 60, blue}};

// A portal stand-in that writes the picture to a new file, as GNOME's does.
class FakePortal {
public:
    explicit FakePortal(std::string png) : png_(std::move(png)) {}

    ScreenshotRequest request() {
        return [this]() -> std::expected<std::string, Error> {
            ++calls_;
            if (refuse_) return fail("the portal refused");
            const fs::path path = folder_.path() / ("shot-" + std::to_string(calls_) + ".png");
            std::ofstream(path, std::ios::binary) << png_;
            last_ = path;
            return "file://" + path.string();
        };
    }
    void refuse() { refuse_ = true; }
    const fs::path& last_file() const { return last_; }

private:
    test_support::TempFolder folder_;
    std::string png_;
    int calls_ = 0;
    bool refuse_ = false;
    fs::path last_;
};

LayoutQuery fixed_layout(DesktopLayout layout) {
    return [layout]() -> std::expected<DesktopLayout, Error> { return layout; };
}

void expect_all(const Image& image, Colour colour) {
    const auto bytes = image.bytes();
    std::size_t wrong = 0;
    for (std::int32_t y = 0; y < image.height; ++y) {
        for (std::int32_t x = 0; x < image.width; ++x) {
            const unsigned char* p = bytes.data() + image.stride * y + x * 4;
            if (p[0] != colour.red || p[1] != colour.green || p[2] != colour.blue) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u) << "pixels not of the output's colour";
}

TEST(PortalScreenCaptureTest, OffersTheOutputUnderThePointerOnly) {
    FakePortal portal(test_support::png_of_patches(208, 96, two_outputs_picture));
    PortalScreenCapture capture(portal.request(), fixed_layout(two_outputs));
    auto monitors = capture.monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(monitors->front().x, 64);
    EXPECT_EQ(monitors->front().width, 40);
    EXPECT_EQ(monitors->front().height, 30);
}

TEST(PortalScreenCaptureTest, CutsOutEachOutputAtItsOwnPixels) {
    FakePortal portal(test_support::png_of_patches(208, 96, two_outputs_picture));
    PortalScreenCapture capture(portal.request(), fixed_layout(two_outputs));

    auto right = capture.capture(two_outputs.outputs[1].area);
    ASSERT_TRUE(right) << right.error().message;
    EXPECT_EQ(right->width, 80);
    EXPECT_EQ(right->height, 60);
    EXPECT_EQ(right->layout, PixelLayout::rgba);
    expect_all(*right, blue);

    auto left = capture.capture(two_outputs.outputs[0].area);
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ(left->width, 64);
    EXPECT_EQ(left->height, 48);
    expect_all(*left, red);
}

TEST(PortalScreenCaptureTest, WithoutALayoutTheWholeDesktopAsThePortalGaveIt) {
    FakePortal portal(test_support::png_of_patches(208, 96, two_outputs_picture));
    PortalScreenCapture capture(portal.request(), LayoutQuery{});
    auto monitors = capture.monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    auto picture = capture.capture(monitors->front());
    ASSERT_TRUE(picture) << picture.error().message;
    EXPECT_EQ(picture->width, 208);
    EXPECT_EQ(picture->height, 96);
}

TEST(PortalScreenCaptureTest, AFailingCompositorQueryMeansTheWholeDesktop) {
    FakePortal portal(test_support::png_of_patches(208, 96, two_outputs_picture));
    PortalScreenCapture capture(portal.request(),
                                []() -> std::expected<DesktopLayout, Error> { return fail("no compositor"); });
    auto monitors = capture.monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    auto picture = capture.capture(monitors->front());
    ASSERT_TRUE(picture) << picture.error().message;
    EXPECT_EQ(picture->width, 208);
}

TEST(PortalScreenCaptureTest, APictureThatIsNotTheLayoutsDesktopIsSentWhole) {
    // A portal that gave one output only: where the others' parts would be
    // is unknown, so nothing is cut.
    FakePortal portal(test_support::png_of_patches(80, 60, {{0, 0, 80, 60, blue}}));
    PortalScreenCapture capture(portal.request(), fixed_layout(two_outputs));
    auto picture = capture.capture(two_outputs.outputs[0].area);
    ASSERT_TRUE(picture) << picture.error().message;
    EXPECT_EQ(picture->width, 80);
    EXPECT_EQ(picture->height, 60);
    expect_all(*picture, blue);
}

TEST(PortalScreenCaptureTest, DeletesTheFileItWasGiven) {
    FakePortal portal(test_support::png_of_patches(208, 96, two_outputs_picture));
    PortalScreenCapture capture(portal.request(), fixed_layout(two_outputs));
    ASSERT_TRUE(capture.capture(two_outputs.outputs[1].area));
    ASSERT_FALSE(portal.last_file().empty());
    EXPECT_FALSE(fs::exists(portal.last_file()));
}

TEST(PortalScreenCaptureTest, ARefusedRequestFails) {
    FakePortal portal(test_support::png_of_patches(208, 96, two_outputs_picture));
    portal.refuse();
    PortalScreenCapture capture(portal.request(), fixed_layout(two_outputs));
    EXPECT_FALSE(capture.capture(two_outputs.outputs[1].area));
}

TEST(PortalScreenCaptureTest, AFileThatIsNoPictureFails) {
    FakePortal portal("not a PNG at all");
    PortalScreenCapture capture(portal.request(), fixed_layout(two_outputs));
    EXPECT_FALSE(capture.capture(two_outputs.outputs[1].area));
}

TEST(PortalScreenCaptureTest, WithoutASessionBusEveryCaptureFails) {
    const auto capture = open_portal_screen_capture(nullptr, LayoutQuery{});
    auto monitors = capture->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_FALSE(capture->capture(monitors->front()));
}

TEST(DecodePngTest, GivesRgbaRowsOfTheFile) {
    const std::string png = test_support::png_of_patches(5, 3, {{2, 1, 3, 2, blue}});
    auto picture = decode_png(png);
    ASSERT_TRUE(picture) << picture.error().message;
    ASSERT_EQ(picture->width, 5);
    ASSERT_EQ(picture->height, 3);
    ASSERT_EQ(picture->layout, PixelLayout::rgba);
    ASSERT_GE(picture->stride, 20u);
    const unsigned char* corner = picture->bytes().data();
    EXPECT_EQ(corner[0], 0);
    EXPECT_EQ(corner[3], 255);
    const unsigned char* patch = picture->bytes().data() + picture->stride * 2 + 4 * 4;
    EXPECT_EQ(patch[0], blue.red);
    EXPECT_EQ(patch[1], blue.green);
    EXPECT_EQ(patch[2], blue.blue);
    EXPECT_EQ(patch[3], 255);
}

TEST(DecodePngTest, RefusesDamagedFiles) {
    const std::string png = test_support::png_of_patches(50, 50, {{0, 0, 50, 50, red}});
    EXPECT_FALSE(decode_png(png.substr(0, png.size() / 2)));
    EXPECT_FALSE(decode_png(""));
    EXPECT_FALSE(decode_png("\x89PNG\r\n\x1a\n garbage"));
}

}  // namespace
}  // namespace quorvel::gtk
