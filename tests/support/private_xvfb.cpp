#include "support/private_xvfb.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace quorvel::testing {

bool PrivateXvfb::start(int first, int count, int width, int height) {
    for (int number = first; number < first + count; ++number) {
        const std::string suffix = std::to_string(number);
        // Taken, or left behind by a server that died: not ours to use.
        if (std::filesystem::exists("/tmp/.X11-unix/X" + suffix) || std::filesystem::exists("/tmp/.X" + suffix + "-lock"))
            continue;
        if (start_on(number, width, height)) return true;
    }
    return false;
}

bool PrivateXvfb::start_on(int number, int width, int height) {
    const std::string display = ":" + std::to_string(number);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", display, "-screen", "0", screen, "-noreset", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (std::FILE* quiet = std::freopen("/dev/null", "w", stderr); quiet == nullptr) ::_exit(126);
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;  // lost a race for the number
        if (Display* probe = XOpenDisplay(display.c_str())) {
            XCloseDisplay(probe);
            pid_ = pid;
            name_ = display;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return false;
}

void PrivateXvfb::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace quorvel::testing
