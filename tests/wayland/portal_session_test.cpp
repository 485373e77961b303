// Screenshots through the real xdg-desktop-portal in a headless sway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base64.h"
#include "fakes/fake_reading.h"
#include "platform/jpeg/turbojpeg_encoder.h"
#include "platform/linux/dbus/portal_request.h"
#include "platform/linux/wayland/compositor_outputs.h"
#include "platform/linux/wayland/portal_screen_capture.h"
#include "platform/linux/wayland/screenshot_file.h"
#include "reading/reading_actions.h"
#include "support/child_process.h"
#include "support/temp_folder.h"
#include "wayland/screenshot_desktop.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using testing::ScreenshotBackEnd;
using testing::ScreenshotDesktop;

// xdg-desktop-portal-wlr's picture, always the same file.
const fs::path portal_file = "/tmp/out.png";

// Before the first test, while the process has no threads yet.
class PrivateTmp : public ::testing::Environment {
public:
    void SetUp() override { testing::use_private_tmp(); }
    void TearDown() override { testing::leave_private_tmp(); }
};
const auto* const private_tmp = ::testing::AddGlobalTestEnvironment(new PrivateTmp);

struct Rgb {
    unsigned char red, green, blue;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
constexpr Rgb red{0xdc, 0x1e, 0x1e};
constexpr Rgb blue{0x1e, 0x28, 0xd2};
constexpr const char* red_hex = "#dc1e1e";
constexpr const char* blue_hex = "#1e28d2";

// What the compositor shows now, read with grim (PPM: "P6\nW H\n255\n").
struct Screen {
    int width = 0;
    int height = 0;
    std::string rgb;

    std::optional<Rgb> at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return Rgb{static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                   static_cast<unsigned char>(rgb[i + 2])};
    }
};

std::optional<Screen> grim_screen(const testing::HeadlessSway& sway) {
    const auto ppm = testing::run_and_capture({"grim", "-t", "ppm", "-"}, sway.environment());
    if (!ppm) return std::nullopt;
    Screen screen;
    int max = 0, used = 0;
    if (std::sscanf(ppm->c_str(), "P6 %d %d %d%n", &screen.width, &screen.height, &max, &used) != 3) {
        return std::nullopt;
    }
    screen.rgb = ppm->substr(static_cast<std::size_t>(used) + 1);
    if (screen.rgb.size() < static_cast<std::size_t>(screen.width) * screen.height * 3) return std::nullopt;
    return screen;
}

// Pixels of `image` that are not `colour`, leaving out a frame `margin`
// pixels wide (where a scaled-up output blends with its surroundings).
std::size_t pixels_not(const Image& image, Rgb colour, int margin) {
    std::size_t wrong = 0;
    const auto bytes = image.bytes();
    for (int y = margin; y < image.height - margin; ++y) {
        for (int x = margin; x < image.width - margin; ++x) {
            const unsigned char* p = bytes.data() + image.stride * y + x * 4;
            if (!(Rgb{p[0], p[1], p[2]} == colour)) ++wrong;
        }
    }
    return wrong;
}

class PortalSessionTest : public ::testing::Test {
protected:
    // The desktop with `back_end`, and the capture the program would use
    // there: the portal on its bus, sway's layout through $SWAYSOCK.
    void start(ScreenshotBackEnd back_end) {
        const auto missing = ScreenshotDesktop::missing_programs(back_end);
        if (!missing.empty()) {
            std::string names;
            for (const auto& name : missing) names += " " + name;
            GTEST_SKIP() << "not installed:" << names;
        }
        auto started = desktop_.start(back_end);
        ASSERT_TRUE(started) << started.error();
        connection_.reset(g_dbus_connection_new_for_address_sync(
            desktop_.bus_address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        ASSERT_TRUE(connection_);
        const std::map<std::string, std::string> session = {{"SWAYSOCK", desktop_.sway().swaysock()}};
        capture_ = open_portal_screen_capture(
            DesktopPortal::on_connection(connection_.get(), "app.quorvelread"),
            layout_query_from_environment([session](const char* name) -> std::optional<std::string> {
                const auto found = session.find(name);
                if (found == session.end()) return std::nullopt;
                return found->second;
            }));
    }

    void swaymsg(const std::vector<std::string>& command) {
        auto done = desktop_.sway().swaymsg(command);
        ASSERT_TRUE(done) << done.error();
    }

    // Polls until the compositor shows what `shown` wants: the backgrounds
    // are drawn by swaybg, a client of its own that takes a moment.
    void wait_until_shown(const std::function<bool(const Screen&)>& shown, const char* what) {
        const bool seen = testing::wait_until(
            [&] {
                auto screen = grim_screen(desktop_.sway());
                return screen && shown(*screen);
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(seen) << "the compositor did not show " << what << " within 60 s";
    }

    Monitor only_monitor() {
        auto monitors = capture_->monitors();
        EXPECT_TRUE(monitors);
        if (!monitors || monitors->size() != 1) {
            ADD_FAILURE() << "monitors() must give exactly one";
            return {};
        }
        return monitors->front();
    }

    ScreenshotDesktop desktop_;
    GObjectPtr<GDBusConnection> connection_;
    std::shared_ptr<ScreenCapture> capture_;
};

TEST_F(PortalSessionTest, OneMonitorWholeAndTheFileDeleted) {
    start(ScreenshotBackEnd::wlr);
    if (IsSkipped() || HasFatalFailure()) return;
    swaymsg({"output", "HEADLESS-1", "bg", red_hex, "solid_color"});
    wait_until_shown([](const Screen& s) { return s.width == 640 && s.height == 480 && s.at(320, 240) == red; },
                     "a red 640x480 output");
    ASSERT_FALSE(fs::exists(portal_file)) << "the portal's file is there before the request";

    const Monitor monitor = only_monitor();
    EXPECT_EQ(monitor.x, 0);
    EXPECT_EQ(monitor.y, 0);
    EXPECT_EQ(monitor.width, 640);
    EXPECT_EQ(monitor.height, 480);
    auto image = capture_->capture(monitor);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 640);
    EXPECT_EQ(image->height, 480);
    EXPECT_EQ(pixels_not(*image, red, 0), 0u);
    EXPECT_FALSE(fs::exists(portal_file)) << "the file this request made is still there";
}

TEST_F(PortalSessionTest, TwoMonitorsAtScales1And2EachAtItsOwnPixels) {
    start(ScreenshotBackEnd::wlr);
    if (IsSkipped() || HasFatalFailure()) return;
    swaymsg({"create_output"});
    swaymsg({"output", "HEADLESS-2", "mode", "800x600", "pos", "640", "0", "scale", "2"});
    swaymsg({"output", "HEADLESS-1", "bg", red_hex, "solid_color"});
    swaymsg({"output", "HEADLESS-2", "bg", blue_hex, "solid_color"});
    // grim draws the whole desktop at the highest scale: (640 + 400) x 480 at 2.
    wait_until_shown(
        [](const Screen& s) {
            return s.width == 2080 && s.height == 960 && s.at(640, 480) == red && s.at(1680, 300) == blue;
        },
        "red on the left and blue on the right");

    swaymsg({"focus", "output", "HEADLESS-2"});
    const Monitor right = only_monitor();
    EXPECT_EQ(right.x, 640);
    EXPECT_EQ(right.width, 400);
    EXPECT_EQ(right.height, 300);
    auto right_image = capture_->capture(right);
    ASSERT_TRUE(right_image) << right_image.error().message;
    EXPECT_EQ(right_image->width, 800);
    EXPECT_EQ(right_image->height, 600);
    EXPECT_EQ(pixels_not(*right_image, blue, 0), 0u);

    swaymsg({"focus", "output", "HEADLESS-1"});
    const Monitor left = only_monitor();
    EXPECT_EQ(left.x, 0);
    EXPECT_EQ(left.width, 640);
    auto left_image = capture_->capture(left);
    ASSERT_TRUE(left_image) << left_image.error().message;
    EXPECT_EQ(left_image->width, 640);
    EXPECT_EQ(left_image->height, 480);
    // grim enlarges this output smoothly, blending its edge with what lies
    // beyond; everything inside is the output's own colour.
    EXPECT_EQ(pixels_not(*left_image, red, 1), 0u);
    EXPECT_FALSE(fs::exists(portal_file));
}

// The JPEG inside the page call `eval` ("...readImage(\"<Base64>\")").
struct Jpeg {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};
std::optional<Jpeg> jpeg_of_read_image(const std::string& eval) {
    const std::string opening = "readImage(\"";
    const std::size_t start = eval.find(opening);
    if (start == std::string::npos || !eval.ends_with("\")")) return std::nullopt;
    const std::size_t from = start + opening.size();
    auto bytes = base64_decode(std::string_view(eval).substr(from, eval.size() - 2 - from));
    if (!bytes) return std::nullopt;
    tjhandle handle = tjInitDecompress();
    Jpeg jpeg;
    int subsampling = 0, colorspace = 0;
    bool ok = tjDecompressHeader3(handle, bytes->data(), bytes->size(), &jpeg.width, &jpeg.height, &subsampling,
                                  &colorspace) == 0;
    if (ok) {
        jpeg.rgb.resize(static_cast<std::size_t>(jpeg.width) * jpeg.height * 3);
        ok = tjDecompress2(handle, bytes->data(), bytes->size(), jpeg.rgb.data(), jpeg.width, 0, jpeg.height,
                           TJPF_RGB, 0) == 0;
    }
    tjDestroy(handle);
    if (!ok) return std::nullopt;
    return jpeg;
}

// What the program does on Ctrl+Alt+S in this session: no input simulator,
// so the pointer is the origin and the capture's one monitor is taken.
TEST_F(PortalSessionTest, ReadMyScreenSendsTheOutputUnderThePointerAtItsPixels) {
    start(ScreenshotBackEnd::wlr);
    if (IsSkipped() || HasFatalFailure()) return;
    swaymsg({"create_output"});
    swaymsg({"output", "HEADLESS-2", "mode", "800x600", "pos", "640", "0", "scale", "2"});
    swaymsg({"output", "HEADLESS-1", "bg", red_hex, "solid_color"});
    swaymsg({"output", "HEADLESS-2", "bg", blue_hex, "solid_color"});
    wait_until_shown([](const Screen& s) { return s.at(640, 480) == red && s.at(1680, 300) == blue; },
                     "red on the left and blue on the right");
    swaymsg({"focus", "output", "HEADLESS-2"});

    testing::ReadingRig rig;
    rig.facilities.input = nullptr;
    rig.facilities.screen = capture_;
    rig.facilities.jpeg = std::make_shared<jpeg::TurboJpegEncoder>();
    read_screen(rig.app);
    rig.app->run_posted();

    ASSERT_FALSE(rig.app->window.calls.empty());
    const auto jpeg = jpeg_of_read_image(rig.app->window.calls.front());
    ASSERT_TRUE(jpeg) << rig.app->window.calls.front().substr(0, 120);
    EXPECT_EQ(jpeg->width, 800);
    EXPECT_EQ(jpeg->height, 600);
    // JPEG is lossy: the middle is near the output's blue.
    const std::size_t middle = (static_cast<std::size_t>(300) * jpeg->width + 400) * 3;
    EXPECT_NEAR(jpeg->rgb[middle], blue.red, 8);
    EXPECT_NEAR(jpeg->rgb[middle + 1], blue.green, 8);
    EXPECT_NEAR(jpeg->rgb[middle + 2], blue.blue, 8);
    EXPECT_FALSE(fs::exists(portal_file));
}

TEST_F(PortalSessionTest, AFileThatWasThereBeforeIsKept) {
    start(ScreenshotBackEnd::wlr);
    if (IsSkipped() || HasFatalFailure()) return;
    swaymsg({"output", "HEADLESS-1", "bg", red_hex, "solid_color"});
    wait_until_shown([](const Screen& s) { return s.at(320, 240) == red; }, "a red output");
    ASSERT_FALSE(fs::exists(portal_file));
    { std::ofstream(portal_file) << "a file of the user's"; }
    // The request's moment must lie after the file's birth on the kernel's
    // coarse clock, whose tick a quick test would otherwise share.
    struct statx born{};
    ASSERT_EQ(::statx(AT_FDCWD, portal_file.c_str(), 0, STATX_BTIME, &born), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const timespec now = file_clock_now();
        if (now.tv_sec > born.stx_btime.tv_sec ||
            (now.tv_sec == born.stx_btime.tv_sec && now.tv_nsec > static_cast<long>(born.stx_btime.tv_nsec))) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    auto image = capture_->capture(only_monitor());
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(pixels_not(*image, red, 0), 0u);
    ASSERT_TRUE(fs::exists(portal_file)) << "a file that was there before the request was deleted";
    // The portal wrote its picture over it; it stays for its owner.
    EXPECT_NE(test_support::read_file_bytes(portal_file), "a file of the user's");
    fs::remove(portal_file);
}

TEST_F(PortalSessionTest, ARefusedCaptureFails) {
    start(ScreenshotBackEnd::refusing_stand_in);
    if (IsSkipped() || HasFatalFailure()) return;
    auto image = capture_->capture(only_monitor());
    EXPECT_FALSE(image);
    const std::string calls = desktop_.stand_in_calls();
    EXPECT_NE(calls.find("org.freedesktop.impl.portal.Access.AccessDialog"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("org.freedesktop.impl.portal.Screenshot.Screenshot"), std::string::npos) << calls;

    // The page hears of it as of any failed capture.
    testing::ReadingRig rig;
    rig.facilities.input = nullptr;
    rig.facilities.screen = capture_;
    rig.facilities.jpeg = std::make_shared<jpeg::TurboJpegEncoder>();
    read_screen(rig.app);
    rig.app->run_posted();
    ASSERT_FALSE(rig.app->window.calls.empty());
    EXPECT_EQ(rig.app->window.calls.front(),
              R"(eval:window.quorvelDesktop && window.quorvelDesktop.notify("Couldn't take a screenshot. Try again."))");
}

}  // namespace
}  // namespace quorvel::gtk
