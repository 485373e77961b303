#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::win::testing {

// A helper program of the tests, started beside the test executable with
// its standard output on a pipe. Ended (TerminateProcess) when destroyed
// unless it has exited.
class ChildProcess {
public:
    // `program` is a file name in the test executable's folder.
    static std::optional<ChildProcess> start(const std::wstring& program, const std::vector<std::wstring>& arguments);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    // Both reads dispatch this thread's messages while they wait.
    // The next line of output without its line break, or nothing when the
    // program has said nothing more within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Everything up to the program's exit; nothing when it runs longer.
    std::optional<std::string> read_to_exit(std::chrono::milliseconds timeout);

private:
    ChildProcess() = default;
    bool pump();  // reads what is there; false once the pipe is closed

    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
    std::string buffer_;
    bool closed_ = false;
};

std::wstring test_program_folder();
// A command-line argument quoted so CommandLineToArgvW gives it back.
std::wstring quote_argument(const std::wstring& argument);

}  // namespace quorvel::win::testing
