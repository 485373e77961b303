#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "reading/facilities.h"

namespace quorvel::gtk {

// Simulated keys and pointer queries through the XTest extension, over one
// X connection of the simulator's own, opened by the first session and kept:
// opening a connection costs more than the keys of a copy. Sessions take
// turns on it, so each may live on any one thread. The modifiers held are the
// X server's keymap, which counts XTest's own presses with the keyboards'.
class XTestInputSimulator final : public InputSimulator {
public:
    // grab_busy (may be empty) says whether one of our own hotkey grabs holds
    // the keyboard; keys sent then would go to the grab, not the focused window.
    XTestInputSimulator(std::string display_name, std::function<bool()> grab_busy);
    ~XTestInputSimulator() override;

    // Waits while another session is open.
    std::expected<std::unique_ptr<InputSession>, Error> open() override;

    struct Connection;

private:
    std::string display_name_;
    std::function<bool()> grab_busy_;
    std::shared_ptr<std::mutex> turn_ = std::make_shared<std::mutex>();
    std::shared_ptr<Connection> connection_;  // guarded by turn_
};

}  // namespace quorvel::gtk
