#pragma once

#include <memory>
#include <string_view>

#include "platform/linux/unique_fd.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

// Appends one line per step to the file named by QUORVEL_STAGE_LOG: the
// step and the wall-clock time in milliseconds since the epoch, the clock
// the benchmark's key presses and the page's performance.timeOrigin use.
class StageLogFile final : public StageLog {
public:
    // Null when the variable is unset or the file cannot be opened: the
    // program then notes nothing.
    static std::shared_ptr<StageLogFile> from_environment();

    explicit StageLogFile(UniqueFd file) : file_(std::move(file)) {}

    void note(std::string_view stage) override;

private:
    UniqueFd file_;
};

}  // namespace quorvel::gtk
