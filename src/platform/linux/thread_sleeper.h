#pragma once

#include <sys/prctl.h>

#include <thread>

#include "reading/facilities.h"

namespace quorvel::gtk {

class ThreadSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::milliseconds duration) override {
        // The kernel may otherwise end each pause up to 50 us late, to group
        // wake-ups; a reading's pauses are few and on the path to the page.
        // Only the calling worker thread is changed.
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace quorvel::gtk
