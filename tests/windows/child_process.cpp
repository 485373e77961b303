#include "windows/child_process.h"

#include <cstdio>
#include <utility>

namespace quorvel::win::testing {
namespace {

constexpr int start_attempts = 5;

// Waiting threads keep answering messages, as a program's main thread
// does: windows of theirs (a clipboard owner) get sent messages by the
// programs being waited for.
void wait_pumping_messages(std::chrono::milliseconds duration) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(duration.count()), QS_ALLINPUT);
}

}  // namespace

std::wstring test_program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes double only before a quote.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::optional<ChildProcess> ChildProcess::start(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    const std::wstring path = test_program_folder() + program;
    std::wstring command_line = quote_argument(path);
    for (const std::wstring& argument : arguments) command_line += L" " + quote_argument(argument);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    // Under Wine a helper's start has been seen to fail once in a while on
    // a loaded machine. A helper that does not start says nothing about
    // the code under test: each failure is reported, with its error code,
    // and tried again.
    BOOL started = FALSE;
    for (int attempt = 1; attempt <= start_attempts && !started; ++attempt) {
        started = CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &info);
        if (!started) {
            std::fwprintf(stderr, L"starting %ls failed (attempt %d): error %lu\n", path.c_str(), attempt,
                          GetLastError());
            Sleep(200);
        }
    }
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return std::nullopt;
    }
    CloseHandle(info.hThread);
    ChildProcess child;
    child.process_ = info.hProcess;
    child.output_ = read_end;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      output_(std::exchange(other.output_, nullptr)),
      buffer_(std::move(other.buffer_)),
      closed_(other.closed_) {}

ChildProcess::~ChildProcess() {
    if (process_ != nullptr) {
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 5000);
        }
        CloseHandle(process_);
    }
    if (output_ != nullptr) CloseHandle(output_);
}

bool ChildProcess::pump() {
    if (closed_) return false;
    DWORD available = 0;
    if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) {
        closed_ = true;
        return false;
    }
    if (available == 0) return true;
    std::string chunk(available, '\0');
    DWORD read = 0;
    if (!ReadFile(output_, chunk.data(), available, &read, nullptr)) {
        closed_ = true;
        return false;
    }
    buffer_.append(chunk, 0, read);
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (!pump() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        wait_pumping_messages(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> ChildProcess::read_to_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The pipe breaks once the program has gone and its output is read.
    while (pump()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        wait_pumping_messages(std::chrono::milliseconds(10));
    }
    return std::exchange(buffer_, {});
}

}  // namespace quorvel::win::testing
