// gtest before Xlib: Xlib's macros (None, Bool) break gtest's headers.
#include <gtest/gtest.h>

#include "support/private_xvfb.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/jpeg/turbojpeg_encoder.h"
#include "platform/linux/x11/x11_screen_capture.h"

namespace quorvel::gtk {
namespace {

// The patches, areas and expected monitor sizes are worked out from these. A server named by
// QUORVEL_TEST_DISPLAY must have a screen of this size too, since the tests compare against these
// numbers and not against what the server reports.
constexpr int screen_width = 1280;
constexpr int screen_height = 1024;

// One X server for the whole run: QUORVEL_TEST_DISPLAY when set, otherwise
// an Xvfb of our own.
class XServer : public ::testing::Environment {
public:
    void SetUp() override {
        // Before any other Xlib call, as the application does.
        XInitThreads();
        // A variable that is set but empty counts as not set, so an Xvfb is started.
        if (const char* given = std::getenv("QUORVEL_TEST_DISPLAY"); given && *given) {
            name_ = given;
            return;
        }
        if (!xvfb_.start(screen_width, screen_height)) {
            // The name stays empty after this, and that is what each ScreenCaptureTest looks at
            // before it tries to connect.
            ADD_FAILURE() << "could not start Xvfb";
            return;
        }
        name_ = xvfb_.name();
    }

    // Also reached when the display was given from outside or the start failed, so stop() is
    // called on an Xvfb that may never have run.
    void TearDown() override { xvfb_.stop(); }

    const std::string& name() const { return name_; }

private:
    testing::PrivateXvfb xvfb_;
    std::string name_;
};

// Registered while globals are initialised, before the tests run. GoogleTest owns the object and
// deletes it; this pointer only lets the fixture read the name that SetUp has stored by then.
XServer* const server = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));

// unique_ptr calls its deleter only for a non-null pointer, so a failed XOpenDisplay never leads
// to XCloseDisplay.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

struct Patch {
    int x, y, width, height;
    unsigned long rgb;  // the pixel value too, on a 24-bit TrueColor screen
};

// Mid-tone colours, unlike the background, far apart from each other; two of
// them lie in the right half of the screen and one touches each corner.
constexpr unsigned long background = 0x101010;
// The patches do not overlap, and the pixels just left of and above each one are background or off
// the screen; expect_pattern depends on both. Tests also pick patches by index: 1 lies inside both
// worker areas, 2 is repainted in another colour, and 4 is in the right half. Keep that true when
// changing the table.
constexpr std::array<Patch, 6> pattern = {{
    {0, 0, 64, 64, 0x204060},
    {100, 100, 200, 150, 0xe02020},
    {380, 300, 160, 160, 0x20c040},
    {700, 120, 240, 200, 0x3050e0},
    {1000, 600, 200, 180, 0xf0a030},
    {screen_width - 64, screen_height - 64, 64, 64, 0xc0c0c0},
}};

// Paints straight onto the root window, which is what gets captured. The closing XSync waits until
// the server has carried out the drawing, so a capture that starts after fill returns sees it.
void fill(Display* display, const Patch& patch) {
    const ::Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, patch.rgb);
    XFillRectangle(display, root, gc, patch.x, patch.y, static_cast<unsigned int>(patch.width),
                   static_cast<unsigned int>(patch.height));
    XFreeGC(display, gc);
    XSync(display, False);
}

void draw_pattern(Display* display) {
    // The whole screen goes first: it wipes what an earlier test painted, and the patches have to
    // land on top of it.
    fill(display, {0, 0, screen_width, screen_height, background});
    for (const Patch& patch : pattern) fill(display, patch);
}

// Puts the bytes back into 0xRRGGBB: in bgrx order blue comes first, so 40 c0 20 reads as
// 0x20c040. The fourth byte is ignored. Rows are found through the stride, and nothing checks the
// range, so x and y must lie inside the image.
unsigned long pixel_at(const Image& image, int x, int y) {
    const unsigned char* p = image.bytes().data() + static_cast<std::size_t>(y) * image.stride +
                             static_cast<std::size_t>(x) * 4;
    return static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[0];
}

bool inside(const Monitor& area, int x, int y) { return area.contains({x, y}); }

// Every patch corner, centre and the pixels just outside its left and top
// edges, wherever they fall within `area`, in the area's own coordinates.
void expect_pattern(const Image& image, const Monitor& area) {
    // These are fatal because pixel_at trusts the size, stride and layout; a wrong one would send
    // the reads below outside the buffer. They end only this helper, not the test that called it.
    // A capture is expected to have no row padding, hence the exact stride.
    ASSERT_EQ(image.width, area.width);
    ASSERT_EQ(image.height, area.height);
    ASSERT_EQ(image.stride, static_cast<std::size_t>(area.width) * 4);
    ASSERT_EQ(image.layout, PixelLayout::bgrx);
    ASSERT_GE(image.bytes().size(), image.stride * static_cast<std::size_t>(image.height));
    for (const Patch& patch : pattern) {
        // The last column and row that belong to the patch: the one at 100,100 sized 200x150 ends
        // at 299,249.
        const int right = patch.x + patch.width - 1;
        const int bottom = patch.y + patch.height - 1;
        const std::array<std::array<int, 2>, 5> points = {
            {{patch.x, patch.y}, {right, patch.y}, {patch.x, bottom}, {right, bottom},
             {patch.x + patch.width / 2, patch.y + patch.height / 2}}};
        for (auto [x, y] : points) {
            if (!inside(area, x, y)) continue;
            // Patches are in screen coordinates and the image starts at the area's corner. In the
            // area at 360,280 the patch at 380,300 begins at pixel 20,20.
            EXPECT_EQ(pixel_at(image, x - area.x, y - area.y), patch.rgb) << "at " << x << "," << y;
        }
        // Together with the corners these pin the patch's position, so a picture shifted by one
        // pixel fails. For the patch at 0,0 both neighbours have a coordinate of -1 and are
        // skipped.
        for (auto [x, y] : std::array<std::array<int, 2>, 2>{{{patch.x - 1, patch.y}, {patch.x, patch.y - 1}}}) {
            if (!inside(area, x, y)) continue;
            EXPECT_EQ(pixel_at(image, x - area.x, y - area.y), background) << "at " << x << "," << y;
        }
    }
}

struct Rgb {
    int r, g, b;
};

// Decodes to packed RGB, three bytes a pixel with no row padding. The result is empty when the
// header or the picture data cannot be read. The size comes from the JPEG's own header, so callers
// can compare it with what they encoded.
std::vector<unsigned char> decode_rgb(const std::string& jpeg, int& width, int& height) {
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colorspace = 0;
    std::vector<unsigned char> rgb;
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
        // The pitch of 0 asks for rows of exactly width * 3 bytes, which is how the buffer was
        // sized and how expect_near indexes it.
        if (tjDecompress2(handle, data, jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) rgb.clear();
    }
    tjDestroy(handle);
    return rgb;
}

// JPEG is lossy, so each channel may be off by up to 12. The caller must pass a point inside the
// decoded picture, as the index is not checked.
void expect_near(const std::vector<unsigned char>& rgb, int width, int x, int y, Rgb expected) {
    const unsigned char* p = rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                           static_cast<std::size_t>(x)) * 3;
    EXPECT_NEAR(p[0], expected.r, 12) << "red at " << x << "," << y;
    EXPECT_NEAR(p[1], expected.g, 12) << "green at " << x << "," << y;
    EXPECT_NEAR(p[2], expected.b, 12) << "blue at " << x << "," << y;
}

// Shifts bind tighter than the mask, so each channel is moved down first and then cut to a byte:
// 0xf0a030 becomes 240, 160, 48.
Rgb split(unsigned long rgb) {
    return {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff), static_cast<int>(rgb & 0xff)};
}

// A JPEG's frame marker: SOF0 for baseline, SOF2 for progressive.
bool has_marker(const std::string& jpeg, unsigned char marker) {
    // A plain search is enough: inside compressed scan data an 0xff byte is followed by 0x00 or a
    // restart marker, so neither SOF pair turns up there by chance.
    return jpeg.find(std::string{'\xff', static_cast<char>(marker)}) != std::string::npos;
}

// Runs each test once per transport, on a connection of its own and a freshly drawn pattern, so
// tests may paint over the screen without putting it back. The captures made in the tests borrow
// this connection; they are locals of the test body and are gone before the fixture closes it.
class ScreenCaptureTest : public ::testing::TestWithParam<CaptureTransport> {
protected:
    void SetUp() override {
        // Has to come before the open: given an empty name, XOpenDisplay falls back to DISPLAY,
        // and the pattern would be painted on whatever screen that names.
        ASSERT_FALSE(server->name().empty()) << "no X server";
        display_.reset(XOpenDisplay(server->name().c_str()));
        ASSERT_TRUE(display_) << "cannot open " << server->name();
        draw_pattern(display());
    }
    Display* display() const { return display_.get(); }

private:
    Connection display_;
};

TEST_P(ScreenCaptureTest, CapturesTheScreenAndPartsOfItPixelForPixel) {
    X11ScreenCapture capture(display(), GetParam());

    auto monitors = capture.monitors();
    ASSERT_TRUE(monitors.has_value()) << monitors.error().message;
    // One monitor covering the whole screen is the state before any are defined by hand. The RandR
    // test has to delete its two again for this to hold on the same server.
    ASSERT_EQ(monitors->size(), 1u);
    const Monitor whole = monitors->front();
    EXPECT_EQ(whole.x, 0);
    EXPECT_EQ(whole.y, 0);
    EXPECT_EQ(whole.width, screen_width);
    EXPECT_EQ(whole.height, screen_height);

    // Sizes change between captures, so a kept buffer must follow them.
    const std::array<Monitor, 4> areas = {{
        whole,
        {360, 280, 300, 200},
        {640, 0, 640, 1024},
        whole,
    }};
    for (const Monitor& area : areas) {
        SCOPED_TRACE("area at " + std::to_string(area.x) + "," + std::to_string(area.y));
        auto image = capture.capture(area);
        ASSERT_TRUE(image.has_value()) << image.error().message;
        expect_pattern(*image, area);
    }
}

TEST_P(ScreenCaptureTest, EachCaptureShowsTheScreenAsItIsNow) {
    X11ScreenCapture capture(display(), GetParam());
    const Monitor area{0, 0, screen_width, screen_height};
    // The point read below is five pixels inside this patch, clear of its edges.
    const Patch& patch = pattern[2];
    const int x = patch.x + 5;
    const int y = patch.y + 5;

    auto before = capture.capture(area);
    ASSERT_TRUE(before.has_value()) << before.error().message;
    EXPECT_EQ(pixel_at(*before, x, y), patch.rgb);

    // A colour that neither the pattern nor the background uses, so reading it back can only mean
    // a new look at the screen.
    fill(display(), {patch.x, patch.y, patch.width, patch.height, 0x7f1f5f});
    auto after = capture.capture(area);
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(pixel_at(*after, x, y), 0x7f1f5fu);
    // The first image is the caller's own and did not change with the screen.
    EXPECT_EQ(pixel_at(*before, x, y), patch.rgb);
}

// Pictures may share memory with the X server; they keep it, and their
// pixels, after the capture that took them has gone.
TEST_P(ScreenCaptureTest, APictureOutlivesTheCaptureThatTookIt) {
    const Monitor whole{0, 0, screen_width, screen_height};
    // Declared outside the block so that it is still there once the capture object has been
    // destroyed.
    Image kept;
    {
        X11ScreenCapture capture(display(), GetParam());
        auto image = capture.capture(whole);
        ASSERT_TRUE(image.has_value()) << image.error().message;
        kept = std::move(*image);
    }
    // Covers every pixel with a colour the pattern lacks. Were the kept picture still tied to the
    // live screen, all of its checked points would now be wrong.
    fill(display(), {0, 0, screen_width, screen_height, 0x5f5f5f});
    expect_pattern(kept, whole);
}

TEST_P(ScreenCaptureTest, RefusesAreasOffTheScreenAndKeepsWorking) {
    X11ScreenCapture capture(display(), GetParam());
    // In order: wholly to the right of the screen, over the right and bottom edges, starting left
    // of it, a single column too wide (1281), no width, and a negative height.
    const std::array<Monitor, 6> bad = {{
        {screen_width + 100, 0, 200, 200},
        {screen_width - 100, screen_height - 100, 200, 200},
        {-10, 0, 100, 100},
        {0, 0, screen_width + 1, screen_height},
        {0, 0, 0, 100},
        {0, 0, 100, -1},
    }};
    for (const Monitor& area : bad) {
        auto image = capture.capture(area);
        ASSERT_FALSE(image.has_value()) << "captured " << area.width << "x" << area.height << "+" << area.x << "+"
                                        << area.y;
        EXPECT_FALSE(image.error().message.empty());
    }
    const Monitor whole{0, 0, screen_width, screen_height};
    // The same object as for the six refusals, so an error left over from one of them would show
    // here.
    auto image = capture.capture(whole);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    expect_pattern(*image, whole);
}

// Three threads share one Xlib connection, which relies on the XInitThreads call in
// XServer::SetUp. Two of them capture through the same object while the third keeps drawing.
TEST_P(ScreenCaptureTest, CapturesFromWorkersWhileAnotherThreadUsesTheConnection) {
    X11ScreenCapture capture(display(), GetParam());
    std::atomic<int> good = 0;
    std::atomic<bool> done = false;
    // Each round makes one capture that must fail, starting just past the right edge at x = 1280,
    // and one that must succeed. Only a correct pixel is counted, and if the bad area is ever
    // captured the worker stops early; either way the total falls short.
    auto worker = [&](Monitor area) {
        for (int i = 0; i < 8; ++i) {
            // Failures interleaved with successes: the error trap must not
            // catch the other thread's requests or lose its own.
            if (capture.capture({screen_width, 0, 10, 10}).has_value()) return;
            auto image = capture.capture(area);
            // Patch 1 is read because the painter touches only patch 4, so this colour stays put.
            // For the area at 50,50 the patch corner is pixel 50,50.
            if (image && pixel_at(*image, pattern[1].x - area.x, pattern[1].y - area.y) == pattern[1].rgb) ++good;
        }
    };
    std::thread painter([&] {
        while (!done) fill(display(), pattern[4]);
    });
    std::thread first(worker, Monitor{0, 0, screen_width, screen_height});
    std::thread second(worker, Monitor{50, 50, 400, 300});
    first.join();
    second.join();
    // Set only after both workers have finished, so the painter competes with them throughout. It
    // must be set before the join below, or that join would never return.
    done = true;
    painter.join();
    // Two workers with eight rounds each.
    EXPECT_EQ(good, 16);
}

TEST_P(ScreenCaptureTest, ListsRandrMonitorsInOrderAndCapturesEach) {
    const ::Window root = DefaultRootWindow(display());
    int major = 0;
    int minor = 0;
    // Monitor objects arrived with RandR 1.5: version 1.4 is skipped, while 1.5 and a later major
    // version go on.
    if (!XRRQueryVersion(display(), &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
        GTEST_SKIP() << "RandR 1.5 is needed to define monitors";
    }
    XRRScreenResources* resources = XRRGetScreenResources(display(), root);
    ASSERT_NE(resources, nullptr);
    ASSERT_GT(resources->noutput, 0);
    // Copied out first, because the array belongs to the resources freed on the next line.
    const RROutput output = resources->outputs[0];
    XRRFreeScreenResources(resources);

    // What `xrandr --setmonitor left 640/0x1024/0+0+0 <output>` and
    // `--setmonitor right 640/0x1024/0+640+0 none` do.
    const Atom left_name = XInternAtom(display(), "left", False);
    const Atom right_name = XInternAtom(display(), "right", False);
    // The count is the room for outputs. The left monitor takes the one real output and the right
    // is allocated with none, so a monitor without an output has to be listed as well.
    XRRMonitorInfo* left = XRRAllocateMonitor(display(), 1);
    left->name = left_name;
    left->x = 0;
    left->y = 0;
    left->width = 640;
    left->height = 1024;
    left->outputs[0] = output;
    XRRMonitorInfo* right = XRRAllocateMonitor(display(), 0);
    right->name = right_name;
    right->x = 640;
    right->y = 0;
    right->width = 640;
    right->height = 1024;
    XRRSetMonitor(display(), root, left);
    XRRSetMonitor(display(), root, right);
    // Makes sure the server has handled both requests before the capture asks for its monitors.
    XSync(display(), False);
    XRRFreeMonitors(left);
    XRRFreeMonitors(right);
    // Deletes the monitors from its destructor, so they go even when a fatal assertion leaves the
    // test early. They live in the server, not in this connection, and would otherwise spoil the
    // tests that expect a single monitor. Declared before the capture, it is destroyed after it.
    struct Undo {
        Display* display;
        ::Window root;
        Atom left, right;
        ~Undo() {
            XRRDeleteMonitor(display, root, left);
            XRRDeleteMonitor(display, root, right);
            XSync(display, False);
        }
    } undo{display(), root, left_name, right_name};

    X11ScreenCapture capture(display(), GetParam());
    auto monitors = capture.monitors();
    ASSERT_TRUE(monitors.has_value()) << monitors.error().message;
    ASSERT_EQ(monitors->size(), 2u);
    const Monitor& first = (*monitors)[0];
    const Monitor& second = (*monitors)[1];
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((std::array{first.x, first.y, first.width, first.height}), (std::array{0, 0, 640, 1024}));
    EXPECT_EQ((std::array{second.x, second.y, second.width, second.height}), (std::array{640, 0, 640, 1024}));

    for (const Monitor& monitor : *monitors) {
        auto image = capture.capture(monitor);
        ASSERT_TRUE(image.has_value()) << image.error().message;
        expect_pattern(*image, monitor);
    }
    // The right half's own patch, at its place relative to that monitor.
    auto right_half = capture.capture(second);
    ASSERT_TRUE(right_half.has_value());
    // Patch 4 starts at 1000,600 on the screen, so this reads pixel 370,610 of the right half.
    EXPECT_EQ(pixel_at(*right_half, pattern[4].x - 640 + 10, pattern[4].y + 10), pattern[4].rgb);
}

TEST_P(ScreenCaptureTest, JpegOfACaptureIsBaselineJfifWithTheSameColours) {
    X11ScreenCapture capture(display(), GetParam());
    auto image = capture.capture({0, 0, screen_width, screen_height});
    ASSERT_TRUE(image.has_value()) << image.error().message;

    jpeg::TurboJpegEncoder encoder;
    auto jpeg = encoder.encode(*image, 85);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
    // The checks below read up to byte 10, the NUL that ends the JFIF tag.
    ASSERT_GT(jpeg->size(), 11u);
    // Start of image, then the APP0 marker. The two length bytes that follow are skipped, and the
    // explicit lengths matter most for the tag, whose NUL would otherwise be lost from the
    // expected string.
    EXPECT_EQ(jpeg->substr(0, 4), std::string("\xff\xd8\xff\xe0", 4));
    EXPECT_EQ(jpeg->substr(6, 5), std::string("JFIF\0", 5));
    EXPECT_TRUE(has_marker(*jpeg, 0xc0));
    EXPECT_FALSE(has_marker(*jpeg, 0xc2));

    int width = 0;
    int height = 0;
    const auto rgb = decode_rgb(*jpeg, width, height);
    ASSERT_FALSE(rgb.empty());
    ASSERT_EQ(width, screen_width);
    ASSERT_EQ(height, screen_height);
    // Centres only: near an edge, JPEG blends neighbouring colours and the tolerance would not
    // hold.
    for (const Patch& patch : pattern) {
        expect_near(rgb, width, patch.x + patch.width / 2, patch.y + patch.height / 2, split(patch.rgb));
    }
    // A point that no patch covers.
    expect_near(rgb, width, 340, 600, split(background));
}

INSTANTIATE_TEST_SUITE_P(Transports, ScreenCaptureTest,
                         ::testing::Values(CaptureTransport::shared_memory_when_available,
                                           CaptureTransport::core_protocol),
                         [](const ::testing::TestParamInfo<CaptureTransport>& param_info) {
                             // GoogleTest appends this to each test's name, where only letters,
                             // digits and underscores are allowed.
                             const bool core = param_info.param == CaptureTransport::core_protocol;
                             return core ? "CoreProtocol" : "SharedMemory";
                         });

// A 6x4 picture in one colour, laid out as `layout` says, rows padded.
Image solid(PixelLayout layout, Rgb colour) {
    // The stride is 32 bytes for 24 bytes of pixels, and the last row is padded too, giving 128
    // bytes. The 0x55 filling makes an encoder that ignores the stride take padding for pixels and
    // get the colours wrong.
    Image image{6, 4, 6 * 4 + 8, layout, {}};
    image.pixels.assign(image.stride * 4, 0x55);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            unsigned char* p = image.pixels.data() + static_cast<std::size_t>(y) * image.stride +
                               static_cast<std::size_t>(x) * 4;
            // Only rgba puts red first. For 200, 90, 30 it stores those bytes in that order, while
            // both other layouts store 30, 90, 200.
            const bool rgb_order = layout == PixelLayout::rgba;
            p[0] = static_cast<unsigned char>(rgb_order ? colour.r : colour.b);
            p[1] = static_cast<unsigned char>(colour.g);
            p[2] = static_cast<unsigned char>(rgb_order ? colour.b : colour.r);
            p[3] = layout == PixelLayout::bgrx ? 0x00 : 0x80;  // neither may show
        }
    }
    return image;
}

TEST(TurboJpegEncoder, ReadsEachLayoutInItsOwnChannelOrder) {
    jpeg::TurboJpegEncoder encoder;
    // Red and blue differ by 170, so swapping them goes far beyond the tolerance of 12.
    const Rgb colour{200, 90, 30};
    for (PixelLayout layout : {PixelLayout::rgba, PixelLayout::bgra, PixelLayout::bgrx}) {
        SCOPED_TRACE(static_cast<int>(layout));
        auto jpeg = encoder.encode(solid(layout, colour), 90);
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
        int width = 0;
        int height = 0;
        const auto rgb = decode_rgb(*jpeg, width, height);
        ASSERT_EQ(width, 6);
        ASSERT_EQ(height, 4);
        // Every pixel is checked, since padding read by mistake would spoil only some of them.
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 6; ++x) expect_near(rgb, width, x, y, colour);
        }
    }
}

TEST(TurboJpegEncoder, RefusesImagesItCannotReadAndQualitiesOutOfRange) {
    struct Case {
        const char* what;
        Image image;
        int quality;
    };
    // A valid picture that each bad case below alters in one respect, so a refusal has a single
    // cause.
    const Image good = solid(PixelLayout::bgrx, {1, 2, 3});
    // Works on a copy, so one case's change does not carry over into the next.
    auto with = [&](auto change) {
        Image image = good;
        change(image);
        return image;
    };
    // The limits are tried closely: a stride of 23 is one under the 24 that six pixels need, and
    // one byte short leaves 127 of 128, although the missing byte is only padding.
    const std::vector<Case> cases = {
        {"zero width", with([](Image& i) { i.width = 0; }), 85},
        {"negative height", with([](Image& i) { i.height = -4; }), 85},
        {"stride under four bytes a pixel", with([](Image& i) { i.stride = 23; }), 85},
        {"one byte short", with([](Image& i) { i.pixels.pop_back(); }), 85},
        {"no pixels", with([](Image& i) { i.pixels.clear(); }), 85},
        {"zero stride", with([](Image& i) { i.stride = 0; }), 85},
        {"quality 0", good, 0},
        {"quality 101", good, 101},
    };
    jpeg::TurboJpegEncoder encoder;
    for (const Case& c : cases) {
        auto jpeg = encoder.encode(c.image, c.quality);
        ASSERT_FALSE(jpeg.has_value()) << c.what;
        EXPECT_FALSE(jpeg.error().message.empty()) << c.what;
    }
    // Both ends of the quality range are allowed. It is the same encoder that has just refused
    // every case above.
    EXPECT_TRUE(encoder.encode(good, 1).has_value());
    EXPECT_TRUE(encoder.encode(good, 100).has_value());
}

}  // namespace
}  // namespace quorvel::gtk
