#pragma once

#include <chrono>
#include <optional>

namespace quorvel::win {

// When the web view may be made again on a WebView2 Runtime that has updated
// underneath it (the running one keeps the old version, security fixes and
// all, until the program lets go of it). Making it again loads the page
// afresh, so only at a moment the user cannot lose anything: a new version
// waits, the window is hidden, the page plays no sound, and nothing has
// happened (a page call, the window shown or hidden) for `idle`.
class RuntimeUpdateWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit RuntimeUpdateWatch(Clock::duration idle) : idle_(idle) {}

    // The runtime says a newer version is installed.
    void new_version(Clock::time_point now) {
        waiting_ = true;
        if (!last_action_) last_action_ = now;
    }
    void action(Clock::time_point now) { last_action_ = now; }

    bool waiting() const { return waiting_; }

    // `playing_audio` unknown (a runtime without the question) counts as
    // playing: the reading is never cut short on a guess.
    bool due(Clock::time_point now, bool window_visible, std::optional<bool> playing_audio) const {
        if (!waiting_ || window_visible || playing_audio.value_or(true)) return false;
        return !last_action_ || now - *last_action_ >= idle_;
    }

    // The web view was made again; nothing waits until the runtime says so.
    void taken(Clock::time_point now) {
        waiting_ = false;
        last_action_ = now;
    }

    Clock::duration idle() const { return idle_; }

private:
    Clock::duration idle_;
    bool waiting_ = false;
    std::optional<Clock::time_point> last_action_;
};

}  // namespace quorvel::win
