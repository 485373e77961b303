#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/error.h"
#include "platform/windows/webview2_runtime_check.h"

namespace quorvel::win {

// A runtime problem met at a start nobody watched (hidden, at sign-in),
// kept in a small file of the program's local data folder until the user
// next starts the program.
class RememberedRuntimeProblem {
public:
    explicit RememberedRuntimeProblem(std::filesystem::path folder) : file_(std::move(folder) / file_name) {}
    static constexpr wchar_t file_name[] = L"webview2-runtime-problem";

    void remember(const RuntimeProblem& problem) const;
    // The problem remembered, if any; forgotten from here on.
    std::optional<RuntimeProblem> take() const;

private:
    std::filesystem::path file_;
};

// Before anything is made: fails when the WebView2 Runtime is missing or
// older than `oldest`. A start the user made (`user_started`: not hidden)
// says so in a message box that offers Microsoft's download page; a hidden
// start remembers it, and the next start the user makes tells it, also when
// the runtime has come meanwhile. The program shows no other native dialog.
Outcome require_webview2_runtime(const std::filesystem::path& program_folder, std::string_view data_folder_name,
                                 std::wstring_view oldest, bool user_started);

}  // namespace quorvel::win
