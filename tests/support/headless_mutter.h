#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorvel::testing {

// GNOME's compositor of our own, with no screen (one 1280x720 virtual
// monitor) on a session bus of our own (dbus-daemon), with the XWayland
// that mutter starts itself.
//
// mutter runs as the test's user, in a runtime folder of its own (mode
// 0700) that also holds its HOME, so nothing of the caller's session or
// settings is touched (GSettings kept in memory). mutter runs a command of
// ours once it is up; that command records the environment mutter gives
// its clients (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY) and then reads a named
// pipe we hold open (mutter gives the command no input of ours): closing it
// ends the command, and mutter ends with it.
// Ready once start() returns: both displays accept clients.
//
// mutter picks its own Wayland and X display names, so tests running at
// once never share one. Ended by process id when this object goes (mutter
// first, then the bus), and killed with this process should it crash.
//
// Needs: mutter, Xwayland, dbus-daemon.
class HeadlessMutter {
public:
    HeadlessMutter() = default;
    HeadlessMutter(const HeadlessMutter&) = delete;
    HeadlessMutter& operator=(const HeadlessMutter&) = delete;
    ~HeadlessMutter() { stop(); }

    static std::vector<std::string> missing_programs();

    std::expected<void, std::string> start(std::chrono::milliseconds allowed = std::chrono::seconds(60));
    void stop();

    // Full path of the Wayland socket, good as WAYLAND_DISPLAY.
    const std::string& wayland_display() const { return wayland_display_; }
    const std::string& x_display() const { return x_display_; }
    // The cookie file XWayland wants (XAUTHORITY).
    const std::string& x_authority() const { return x_authority_; }
    const std::string& session_bus() const { return session_bus_; }
    const std::filesystem::path& runtime_folder() const { return runtime_folder_; }
    // WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS,
    // XDG_RUNTIME_DIR, HOME, GSETTINGS_BACKEND=memory and
    // XDG_SESSION_TYPE=wayland, for clients started by the test.
    std::vector<std::string> environment() const;
    std::string log() const;

private:
    std::filesystem::path runtime_folder_;
    std::string session_bus_;
    std::string wayland_display_;
    std::string x_display_;
    std::string x_authority_;
    int keep_alive_ = -1;  // the named pipe's writing end
    ChildProcess bus_;
    ChildProcess mutter_;
};

}  // namespace quorvel::testing
