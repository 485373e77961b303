#pragma once

#include <functional>
#include <memory>
#include <string>

#include "reading/facilities.h"

namespace quorvel::gtk {

// Simulated keys and pointer queries through the XTest extension. Each
// session opens its own X connection, so it may live on any one thread.
class XTestInputSimulator final : public InputSimulator {
public:
    // grab_busy (may be empty) says whether one of our own hotkey grabs holds
    // the keyboard; keys sent then would go to the grab, not the focused window.
    XTestInputSimulator(std::string display_name, std::function<bool()> grab_busy);

    std::expected<std::unique_ptr<InputSession>, Error> open() override;

private:
    std::string display_name_;
    std::function<bool()> grab_busy_;
};

}  // namespace quorvel::gtk
