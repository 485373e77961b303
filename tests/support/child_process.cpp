/*
 * Runs programs for tests with fork and execve, either as a ChildProcess that is started, polled
 * and stopped, or in one call that returns what the program printed. Both routes build the
 * environment, the program path and the pointer arrays before forking, so the child has only
 * system calls left to make. A ChildProcess then lives through its pid, the last wait status and a
 * flag saying that status was collected; running() does the collecting, and waiting and stopping
 * are built on it.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

extern char** environ;

namespace quorvel::testing {
namespace {

// This process's environment with `extra` put over it, as execve wants it;
// a bare name in `extra` takes that variable away.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    // Keyed by variable name, so an entry from `extra` replaces the inherited one instead of
    // standing beside it: "A=2" over "A=1" leaves only "A=2".
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        entries[text.substr(0, text.find('='))] = text;
    }
    for (const auto& text : extra) {
        if (text.find('=') == std::string::npos)
            entries.erase(text);
        else
            entries[text.substr(0, text.find('='))] = text;
    }
    std::vector<std::string> merged;
    for (auto& [name, text] : entries) merged.push_back(std::move(text));
    return merged;
}

// The result borrows the strings' own storage and ends with the null execve needs. `texts` must
// stay alive and unchanged until the exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The program's path as execve wants it, looked up in the PATH given to the
// child; done before fork, since the child may only make plain system calls.
std::string find_program(const std::string& name, const std::vector<std::string>& environment) {
    // A name with a slash is taken as it stands, without a check. If it can't be run, that shows
    // only later, as exit code 127 from the child.
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : environment)
        if (entry.starts_with("PATH=")) path = entry.substr(5);
    std::size_t start = 0;
    // With "/a:/b" the pieces start at 0 and 3; the second ends at the string's size, 5, so start
    // becomes 6 and the loop ends.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

// The source is left with pid -1, which makes its running() false and its stop() do nothing, so
// just one object answers for the process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      reaped_(other.reaped_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The process held so far is ended first; once its pid is overwritten nothing could signal
        // or reap it.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
        reaped_ = other.reaped_;
    }
    return *this;
}

// Success means only that the fork worked. Later failures arrive as the child's exit code: 126
// when its setup fails, 127 when execve does.
std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv,
                                                             const ChildOptions& options) {
    if (argv.empty()) return std::unexpected("no program given");
    std::vector<std::string> environment = merged_environment(options.environment);
    const std::string program = find_program(argv[0], environment);
    if (program.empty()) return std::unexpected(argv[0] + " is not installed");
    std::vector<std::string> arguments = argv;
    std::vector<char*> argument_pointers = pointers(arguments);
    std::vector<char*> environment_pointers = pointers(environment);
    const std::string log = options.log_file.empty() ? "/dev/null" : options.log_file;
    const std::string input_file = options.input_file.empty() ? "/dev/null" : options.input_file;

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
        // Only plain system calls from here on: the parent may have threads.
        if (options.switch_user) {
            // Groups go first and the user last, since giving up root also gives up the right to
            // change groups.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(options.gid, options.gid, options.gid) != 0 ||
                ::setresuid(options.uid, options.uid, options.uid) != 0)
                ::_exit(126);
        }
        // Set after the user change, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(126);
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) ::_exit(126);
        const int input = ::open(input_file.c_str(), O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) ::_exit(126);
        // Its own process group, so what it starts can be told from ours.
        ::setpgid(0, 0);
        ::execve(program.c_str(), argument_pointers.data(), environment_pointers.data());
        ::_exit(127);
    }
    ChildProcess child;
    child.pid_ = pid;
    return child;
}

bool ChildProcess::running() {
    // Once reaped, the pid may belong to another process, so waitpid must not be asked about it
    // again.
    if (pid_ <= 0 || reaped_) return false;
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) reaped_ = true;
    return !reaped_;
}

std::expected<int, std::string> ChildProcess::wait_for_exit(std::chrono::milliseconds allowed) {
    if (pid_ <= 0) return std::unexpected("not started");
    if (!wait_until([&] { return !running(); }, allowed))
        return std::unexpected("still running after " + std::to_string(allowed.count()) + " ms");
    // This is the raw wait status, not the exit code: a program that exits with 1 gives 256 here,
    // so callers need WIFEXITED and WEXITSTATUS.
    return status_;
}

// Asks with SIGTERM, and after `grace` forces the end with SIGKILL, which can't be ignored.
// Afterwards the object counts as not started, so a status still wanted must be fetched before
// this call.
void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(grace)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }
    pid_ = -1;
    reaped_ = false;
}

std::expected<std::string, std::string> run_and_capture(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& environment,
                                                        std::chrono::milliseconds allowed) {
    if (argv.empty()) return std::unexpected("no program given");
    std::vector<std::string> merged = merged_environment(environment);
    const std::string program = find_program(argv[0], merged);
    if (program.empty()) return std::unexpected(argv[0] + " is not installed");
    std::vector<std::string> arguments = argv;
    std::vector<char*> argument_pointers = pointers(arguments);
    std::vector<char*> environment_pointers = pointers(merged);

    // Close-on-exec keeps the pipe out of other programs started meanwhile; a stray write end
    // would hold back end of file. The dup2 copy on the child's stdout doesn't inherit the flag.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("no pipe");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::unexpected("fork failed");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int quiet = ::open("/dev/null", O_RDWR);
        // Stderr is left as inherited, so only standard output is captured.
        if (quiet < 0 || ::dup2(ends[1], STDOUT_FILENO) < 0 || ::dup2(quiet, STDIN_FILENO) < 0) ::_exit(126);
        ::execve(program.c_str(), argument_pointers.data(), environment_pointers.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    std::string output;
    // One fixed deadline covers the whole run, so a program that keeps printing can't extend its
    // time.
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    bool open = true;
    while (open) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{ends[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // afresh.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
        if (got > 0)
            output.append(chunk, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            open = false;
    }
    ::close(ends[0]);
    int status = 0;
    // Still open means the deadline passed before end of file. The child is killed and reaped, and
    // its partial output dropped.
    if (open) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::unexpected(argv[0] + " did not finish within " + std::to_string(allowed.count()) + " ms");
    }
    ::waitpid(pid, &status, 0);
    // Death by a signal counts as failure too. The status in the message is raw, so exit code 2
    // reads as 512.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(argv[0] + " failed (status " + std::to_string(status) + "): " + output);
    return output;
}

bool program_installed(const std::string& name) {
    // Searches this process's own PATH, without the changes a child's environment may bring.
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

bool socket_answers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than the field, so that the zeroed address still ends in a null
    // byte.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file left behind with no listener refuses the connection, so this tests for a live
    // server and not just for the file.
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

}  // namespace quorvel::testing
