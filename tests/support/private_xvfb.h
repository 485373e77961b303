#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel::testing {

// An Xvfb server of our own on a display number the server picks itself
// (-displayfd), so two test programs starting at once never share one.
// Stopped by its process id when this object goes, and killed with this
// process should it crash.
class PrivateXvfb {
public:
    PrivateXvfb() = default;
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;
    ~PrivateXvfb() { stop(); }

    // True once the server accepts clients.
    bool start(int width, int height);
    void stop();

    const std::string& name() const { return name_; }  // e.g. ":3"

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace quorvel::testing
