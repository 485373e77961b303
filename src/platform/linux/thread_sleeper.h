#pragma once

#include <thread>

#include "reading/facilities.h"

namespace quorvel::gtk {

class ThreadSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace quorvel::gtk
