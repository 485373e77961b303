#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorvel::testing {

// A sway compositor of our own with no screen and no input devices
// (wlroots' headless back-end, software rendering), and XWayland started
// with it.
//
// sway refuses to run as root, so under root it runs as the unprivileged
// user `nobody` (65534), in a runtime folder of its own (mode 0700, owned
// by that user) that holds its Wayland socket, its IPC socket and its log.
// Under another user it runs as that user. Clients of the test process
// reach it through environment(): WAYLAND_DISPLAY is the socket's full
// path, so no XDG_RUNTIME_DIR needs sharing. XWayland lets the test
// process's user in (xhost si:localuser), since it admits only its own user
// otherwise.
//
// sway picks its own Wayland and X display names, so tests running at
// once never share one. Ready once start() returns: both sockets answer and
// XWayland accepts clients. Ended by its process id when this object goes
// (sway ends XWayland with it), and killed with this process should it crash.
//
// Needs: sway, Xwayland, xhost (x11-xserver-utils); swaymsg for swaymsg().
class HeadlessSway {
public:
    HeadlessSway() = default;
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;
    ~HeadlessSway() { stop(); }

    // The programs start() needs and cannot find, for a test to skip on.
    static std::vector<std::string> missing_programs();

    // Starts sway with one 1280x720 output (HEADLESS-1). `extra_config` is
    // added to our configuration file as it is.
    std::expected<void, std::string> start(const std::string& extra_config = {},
                                           std::chrono::milliseconds allowed = std::chrono::seconds(60));
    void stop();

    // Full path of the Wayland socket, good as WAYLAND_DISPLAY.
    const std::string& wayland_display() const { return wayland_display_; }
    // sway's IPC socket (SWAYSOCK).
    const std::string& swaysock() const { return swaysock_; }
    // XWayland's display, e.g. ":2".
    const std::string& x_display() const { return x_display_; }
    const std::filesystem::path& runtime_folder() const { return runtime_folder_; }
    // What a client started by the test needs: WAYLAND_DISPLAY, SWAYSOCK,
    // DISPLAY, XDG_RUNTIME_DIR (the runtime folder, for toolkits that want
    // one) and XDG_SESSION_TYPE=wayland.
    std::vector<std::string> environment() const;
    // sway's own log so far, for a failure message.
    std::string log() const;

    // Runs one sway command through swaymsg and gives its JSON reply; fails
    // when swaymsg fails or a command in it did not succeed. E.g.
    // swaymsg({"create_output"}), swaymsg({"output", "HEADLESS-2", "pos",
    // "1280", "0", "scale", "2"}).
    std::expected<std::string, std::string> swaymsg(const std::vector<std::string>& command) const;
    // A query: swaymsg -t <type> (get_outputs, get_tree, get_seats...).
    std::expected<std::string, std::string> query(const std::string& type) const;

private:
    std::filesystem::path runtime_folder_;
    std::string wayland_display_;
    std::string swaysock_;
    std::string x_display_;
    ChildProcess sway_;
};

}  // namespace quorvel::testing
