// The headless compositors the Wayland tests run in: each starts, its
// displays take clients, and sway takes output commands.
#include <gtest/gtest.h>
#include <wayland-client.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/headless_mutter.h"
#include "support/headless_sway.h"
#include "support/scoped_variable.h"

// Last: its macros (None, Status...) clash with test framework names.
#include <X11/Xlib.h>

namespace quorvel::testing {
namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// A Wayland client's first round trip: the compositor is there and serving.
bool wayland_answers(const std::string& socket) {
    std::unique_ptr<wl_display, decltype(&wl_display_disconnect)> display(wl_display_connect(socket.c_str()),
                                                                          &wl_display_disconnect);
    return display && wl_display_roundtrip(display.get()) >= 0;
}

bool x_answers(const std::string& name) {
    std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(name.c_str()), &XCloseDisplay);
    return display && XDefaultScreen(display.get()) >= 0;
}

TEST(HeadlessSwayTest, ServesWaylandXAndOutputCommands) {
    if (auto missing = HeadlessSway::missing_programs(); !missing.empty())
        GTEST_SKIP() << "not installed: " << joined(missing);
    HeadlessSway sway;
    auto started = sway.start();
    ASSERT_TRUE(started) << started.error();

    EXPECT_TRUE(wayland_answers(sway.wayland_display()));
    EXPECT_TRUE(x_answers(sway.x_display())) << sway.x_display();

    auto created = sway.swaymsg({"create_output"});
    ASSERT_TRUE(created) << created.error();
    auto placed = sway.swaymsg({"output", "HEADLESS-2", "pos", "1280", "0", "scale", "2"});
    ASSERT_TRUE(placed) << placed.error();
    auto outputs = sway.query("get_outputs");
    ASSERT_TRUE(outputs) << outputs.error();
    EXPECT_NE(outputs->find("\"HEADLESS-1\""), std::string::npos) << *outputs;
    EXPECT_NE(outputs->find("\"HEADLESS-2\""), std::string::npos) << *outputs;
    EXPECT_NE(outputs->find("\"scale\": 2.0"), std::string::npos) << *outputs;

    // A command sway refuses is an error, not a reply.
    EXPECT_FALSE(sway.swaymsg({"output", "NO-SUCH-OUTPUT", "scale", "fish"}));
}

TEST(HeadlessSwayTest, StopEndsTheCompositorAndRemovesItsFolder) {
    if (auto missing = HeadlessSway::missing_programs(); !missing.empty())
        GTEST_SKIP() << "not installed: " << joined(missing);
    HeadlessSway sway;
    auto started = sway.start();
    ASSERT_TRUE(started) << started.error();
    const auto folder = sway.runtime_folder();
    const std::string socket = sway.wayland_display();
    sway.stop();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(wayland_answers(socket));
}

TEST(HeadlessMutterTest, ServesWaylandAndX) {
    if (auto missing = HeadlessMutter::missing_programs(); !missing.empty())
        GTEST_SKIP() << "not installed: " << joined(missing);
    HeadlessMutter mutter;
    auto started = mutter.start();
    ASSERT_TRUE(started) << started.error();

    EXPECT_TRUE(wayland_answers(mutter.wayland_display()));
    const ScopedVariable cookie("XAUTHORITY", mutter.x_authority());
    EXPECT_TRUE(x_answers(mutter.x_display())) << mutter.x_display() << "\n" << mutter.log();
}

}  // namespace
}  // namespace quorvel::testing
