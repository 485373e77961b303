// Screenshots through the real xdg-desktop-portal in a headless sway, run by
// portal_screenshot_session.py, which sets up the desktop and names it in
// the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/dbus/portal_request.h"
#include "platform/linux/wayland/compositor_outputs.h"
#include "platform/linux/wayland/portal_screen_capture.h"
#include "platform/linux/wayland/screenshot_file.h"
#include "support/temp_folder.h"

extern char** environ;

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;

struct Rgb {
    unsigned char red, green, blue;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
constexpr Rgb red{0xdc, 0x1e, 0x1e};
constexpr Rgb blue{0x1e, 0x28, 0xd2};
constexpr const char* red_hex = "#dc1e1e";
constexpr const char* blue_hex = "#1e28d2";

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A program's standard output and whether it succeeded.
struct Ran {
    bool ok = false;
    std::string output;
};

Ran run(std::vector<std::string> argv) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    Ran ran;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) ran.output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    if (spawned != 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ran;
}

void swaymsg(const std::string& command) {
    const Ran ran = run({"swaymsg", command});
    ASSERT_TRUE(ran.ok) << "swaymsg " << command << ": " << ran.output;
}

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

std::optional<Screen> grim_screen() {
    const Ran ran = run({"grim", "-t", "ppm", "-"});
    if (!ran.ok) return std::nullopt;
    Screen screen;
    int max = 0, used = 0;
    if (std::sscanf(ran.output.c_str(), "P6 %d %d %d%n", &screen.width, &screen.height, &max, &used) != 3) {
        return std::nullopt;
    }
    screen.rgb = ran.output.substr(static_cast<std::size_t>(used) + 1);
    if (screen.rgb.size() < static_cast<std::size_t>(screen.width) * screen.height * 3) return std::nullopt;
    return screen;
}

// Polls until the compositor shows what `shown` wants: the backgrounds are
// drawn by swaybg, a client of its own that takes a moment.
void wait_until_shown(const std::function<bool(const Screen&)>& shown, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto screen = grim_screen(); screen && shown(*screen)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the compositor did not show " << what << " within 60 s";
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
    void SetUp() override {
        session_ = variable("QUORVEL_WAYLAND_SESSION").value_or("");
        if (session_.empty()) GTEST_SKIP() << "runs inside portal_screenshot_session.py only";
        portal_file_ = variable("QUORVEL_PORTAL_FILE").value_or("");
        auto portal = DesktopPortal::on_session_bus("app.quorvelread");
        ASSERT_TRUE(portal) << portal.error().message;
        capture_ = open_portal_screen_capture(*portal, layout_query_from_process_environment());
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

    std::string session_;
    fs::path portal_file_;
    std::shared_ptr<ScreenCapture> capture_;
};

TEST_F(PortalSessionTest, OneMonitorWholeAndTheFileDeleted) {
    swaymsg(std::string("output HEADLESS-1 bg ") + red_hex + " solid_color");
    wait_until_shown([](const Screen& s) { return s.width == 640 && s.height == 480 && s.at(320, 240) == red; },
                     "a red 640x480 output");
    ASSERT_FALSE(fs::exists(portal_file_)) << "the portal's file is there before the request";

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
    EXPECT_FALSE(fs::exists(portal_file_)) << "the file this request made is still there";
}

TEST_F(PortalSessionTest, TwoMonitorsAtScales1And2EachAtItsOwnPixels) {
    swaymsg("create_output");
    swaymsg("output HEADLESS-2 mode 800x600 pos 640 0 scale 2");
    swaymsg(std::string("output HEADLESS-1 bg ") + red_hex + " solid_color");
    swaymsg(std::string("output HEADLESS-2 bg ") + blue_hex + " solid_color");
    // grim draws the whole desktop at the highest scale: (640 + 400) x 480 at 2.
    wait_until_shown(
        [](const Screen& s) {
            return s.width == 2080 && s.height == 960 && s.at(640, 480) == red && s.at(1680, 300) == blue;
        },
        "red on the left and blue on the right");

    swaymsg("focus output HEADLESS-2");
    const Monitor right = only_monitor();
    EXPECT_EQ(right.x, 640);
    EXPECT_EQ(right.width, 400);
    EXPECT_EQ(right.height, 300);
    auto right_image = capture_->capture(right);
    ASSERT_TRUE(right_image) << right_image.error().message;
    EXPECT_EQ(right_image->width, 800);
    EXPECT_EQ(right_image->height, 600);
    EXPECT_EQ(pixels_not(*right_image, blue, 0), 0u);

    swaymsg("focus output HEADLESS-1");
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
    EXPECT_FALSE(fs::exists(portal_file_));
}

TEST_F(PortalSessionTest, AFileThatWasThereBeforeIsKept) {
    swaymsg(std::string("output HEADLESS-1 bg ") + red_hex + " solid_color");
    wait_until_shown([](const Screen& s) { return s.at(320, 240) == red; }, "a red output");
    ASSERT_FALSE(fs::exists(portal_file_));
    { std::ofstream(portal_file_) << "a file of the user's"; }
    // The request's moment must lie after the file's birth on the kernel's
    // coarse clock, whose tick a quick test would otherwise share.
    struct statx born{};
    ASSERT_EQ(::statx(AT_FDCWD, portal_file_.c_str(), 0, STATX_BTIME, &born), 0);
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
    ASSERT_TRUE(fs::exists(portal_file_)) << "a file that was there before the request was deleted";
    // The portal wrote its picture over it; it stays for its owner.
    EXPECT_NE(test_support::read_file_bytes(portal_file_), "a file of the user's");
    fs::remove(portal_file_);
}

TEST_F(PortalSessionTest, ARefusedCaptureFails) {
    ASSERT_EQ(session_, "refusing");
    auto image = capture_->capture(only_monitor());
    EXPECT_FALSE(image);
    const std::string calls = test_support::read_file_bytes(variable("QUORVEL_STAND_IN_LOG").value_or(""));
    EXPECT_NE(calls.find("org.freedesktop.impl.portal.Access.AccessDialog"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("org.freedesktop.impl.portal.Screenshot.Screenshot"), std::string::npos) << calls;
}

}  // namespace
}  // namespace quorvel::gtk
