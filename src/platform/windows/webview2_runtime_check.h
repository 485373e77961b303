#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::win {

// Microsoft's page for the Evergreen WebView2 Runtime.
inline constexpr std::string_view webview2_download_page = "https://developer.microsoft.com/microsoft-edge/webview2/";

// Why the installed Microsoft Edge WebView2 Runtime cannot serve the Reader
// window.
struct RuntimeProblem {
    bool too_old = false;            // false: none is installed
    std::wstring installed_version;  // when too old
};

// Asks the WebView2 loader beside the program which runtime it would use.
// Nothing when one at least `oldest` is there, and nothing when the loader
// itself cannot be loaded (the Reader window then fails saying so).
std::optional<RuntimeProblem> find_webview2_runtime_problem(const std::filesystem::path& program_folder,
                                                            std::wstring_view oldest);

// The line for the standard error stream.
std::string runtime_problem_text(const RuntimeProblem& problem, std::wstring_view oldest);

}  // namespace quorvel::win
