#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel::testing {

// An Xvfb server of our own, on the first free display number of a range.
// Stopped by its process id when this object goes, and killed with this
// process should it crash.
class PrivateXvfb {
public:
    PrivateXvfb() = default;
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;
    ~PrivateXvfb() { stop(); }

    // Tries displays first .. first + count - 1; true once one accepts clients.
    bool start(int first, int count, int width, int height);
    void stop();

    const std::string& name() const { return name_; }  // e.g. ":401"

private:
    bool start_on(int number, int width, int height);

    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace quorvel::testing
