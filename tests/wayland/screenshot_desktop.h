#pragma once

#include <expected>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/headless_sway.h"
#include "support/temp_folder.h"

namespace quorvel::testing {

// Who takes the screenshots behind xdg-desktop-portal's Screenshot.
enum class ScreenshotBackEnd {
    // xdg-desktop-portal-wlr, which runs grim into /tmp/out.png. Its
    // back-end is of version 1, so the 1.16 frontend asks no Access dialog.
    wlr,
    // A stand-in of version 2: the frontend first asks the stand-in Access
    // dialog, which says no.
    refusing_stand_in,
};

// A desktop of the test's own for the Screenshot portal: a headless sway
// (one 640x480 output), a private session bus, xdg-desktop-portal 1.16 with
// the chosen back-end, PipeWire for xdg-desktop-portal-wlr, and a stand-in
// Access back-end (1.16 offers Screenshot only where one exists). Back-ends
// are chosen by .portal files of our own (XDG_DESKTOP_PORTAL_DIR) whose
// UseIn names XDG_CURRENT_DESKTOP=sway. Everything ends with this object.
class ScreenshotDesktop {
public:
    // The programs start() needs and cannot find, for a test to skip on.
    static std::vector<std::string> missing_programs(ScreenshotBackEnd back_end);

    std::expected<void, std::string> start(ScreenshotBackEnd back_end);

    const HeadlessSway& sway() const { return sway_; }
    const std::string& bus_address() const { return bus_address_; }
    // Every call the stand-in back-end got ("interface.Method" lines).
    std::string stand_in_calls() const;
    // The desktop's processes' logs, for a failure message.
    std::string logs() const;

private:
    std::vector<std::string> environment() const;

    test_support::TempFolder folder_;
    HeadlessSway sway_;
    std::string bus_address_;
    ChildProcess bus_;
    ChildProcess stand_in_;
    ChildProcess pipewire_;
    ChildProcess wlr_;
    ChildProcess portal_;
};

// Mounts a fresh folder over /tmp for this process and its children (a
// mount namespace of its own), so xdg-desktop-portal-wlr's fixed
// /tmp/out.png is this test's alone and the machine's /tmp stays as it was.
// Must run before the process has threads; false where it may not (not
// root, no namespaces), and /tmp is then shared.
bool use_private_tmp();
// Gives /tmp back and removes the folder.
void leave_private_tmp();

}  // namespace quorvel::testing
