#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// How a test starts a helper program.
struct ChildOptions {
    // "NAME=value" entries put over (or added to) this process's
    // environment; a bare "NAME" leaves that variable out.
    std::vector<std::string> environment;
    // When set, the child runs as this user and group instead (needs root).
    // Its supplementary groups are dropped.
    bool switch_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Where standard output and error go; empty: /dev/null.
    std::string log_file;
    // What the child reads on standard input; empty: /dev/null.
    std::string input_file;
};

// A program started by a test. It gets SIGTERM should this process die, and
// when this object goes it is ended by its process id (SIGTERM, then SIGKILL
// if it lingers) and reaped.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // argv[0] is looked up in PATH.
    static std::expected<ChildProcess, std::string> start(const std::vector<std::string>& argv,
                                                          const ChildOptions& options = {});

    pid_t pid() const { return pid_; }
    bool running();
    // Its exit status (as waitpid gives it) once it ended within `allowed`.
    std::expected<int, std::string> wait_for_exit(std::chrono::milliseconds allowed);
    // SIGTERM; SIGKILL when it is still there after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Runs a program to its end and gives what it wrote on standard output, or
// an error with its exit status. Bounded by `allowed`.
std::expected<std::string, std::string> run_and_capture(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& environment,
                                                        std::chrono::milliseconds allowed = std::chrono::seconds(30));

// Whether `name` is an executable in PATH: tests skip when a program they
// need is not installed.
bool program_installed(const std::string& name);

// Whether a server listens on the Unix stream socket at `path`.
bool socket_answers(const std::string& path);

// Polls `ready` every 20 ms until it holds or `allowed` passes: readiness
// is a state to look at, never a fixed pause.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds allowed) {
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    while (true) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quorvel::testing
