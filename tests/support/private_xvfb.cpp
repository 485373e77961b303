#include "support/private_xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::testing {

namespace {

// Reads the display number the server writes once it accepts clients; empty
// when it died or said nothing within the time allowed.
std::string read_display_number(int fd, std::chrono::milliseconds allowed) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[32];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return {};  // the server ended before it was ready
        text.append(chunk, static_cast<std::size_t>(got));
    }
    text.resize(text.find('\n'));
    return text;
}

}  // namespace

bool PrivateXvfb::start(int width, int height) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    const int read_end = pipe_ends[0];
    const int write_end = pipe_ends[1];

    std::string fd_text = std::to_string(write_end);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-noreset", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(read_end);
        ::close(write_end);
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The server writes to this end; everything else stays closed on exec.
        if (::fcntl(write_end, F_SETFD, 0) != 0) ::_exit(126);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet < 0 || ::dup2(quiet, STDERR_FILENO) < 0) ::_exit(126);
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
    }
    ::close(write_end);
    const std::string number = read_display_number(read_end, std::chrono::seconds(30));
    ::close(read_end);
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return false;
    }
    pid_ = pid;
    name_ = ":" + number;
    return true;
}

void PrivateXvfb::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace quorvel::testing
