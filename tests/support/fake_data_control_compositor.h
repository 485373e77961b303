#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <thread>

struct wl_display;

namespace quorvel::testing {

// What the fake compositor announces: each data-control protocol it offers
// (version 0: not offered) and the primary selection each serves.
struct FakeDataControlOffer {
    std::uint32_t ext_version = 0;
    std::string ext_text;
    std::uint32_t wlr_version = 0;
    std::string wlr_text;
};

// A Wayland server that has a seat and data-control and nothing else, for
// the protocol choices no real compositor here makes (none on this system
// offers ext-data-control). Each data device is told at once of a primary
// selection holding that protocol's text as text/plain;charset=utf-8, and
// of no CLIPBOARD. Serves on a thread of its own from a socket in `folder`.
class FakeDataControlCompositor {
public:
    FakeDataControlCompositor() = default;
    FakeDataControlCompositor(const FakeDataControlCompositor&) = delete;
    FakeDataControlCompositor& operator=(const FakeDataControlCompositor&) = delete;
    ~FakeDataControlCompositor();

    std::expected<void, std::string> start(const std::string& folder, FakeDataControlOffer offer);
    // Full path, good for wl_display_connect.
    const std::string& socket() const { return socket_; }

private:
    void serve();

    FakeDataControlOffer offer_;
    wl_display* display_ = nullptr;
    std::string socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace quorvel::testing
