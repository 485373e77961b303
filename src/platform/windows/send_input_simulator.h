#pragma once

#include <expected>
#include <memory>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::win {

// Simulated keys through SendInput; they go to whichever window has the
// keyboard focus. The "c" key is looked up in the keyboard layout of the
// foreground window's thread, since that program reads the shortcut; a
// layout without such a key gets the character typed as text. Sessions
// hold no handle and may be used on any one thread.
class SendInputSimulator final : public InputSimulator {
public:
    std::expected<std::unique_ptr<InputSession>, Error> open() override;
};

}  // namespace quorvel::win
