#include "platform/windows/webview2_runtime_notice.h"

#include <windows.h>

#include <fstream>
#include <string>
#include <system_error>

#include "platform/windows/default_browser.h"
#include "platform/windows/local_app_data_folder.h"
#include "platform/windows/wide_string.h"

namespace quorvel::win {
namespace {

constexpr wchar_t title[] = L"Quorvel Read";

std::wstring what_is_wrong(const RuntimeProblem& problem, std::wstring_view oldest) {
    if (problem.too_old)
        return L"Quorvel Read needs a newer Microsoft Edge WebView2 Runtime: this computer has version " +
               problem.installed_version + L", and Quorvel Read needs " + std::wstring(oldest) + L" or later.";
    return L"Quorvel Read needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.";
}

// Asked at once, in the user's start: the answer opens the download page.
void tell_user(const RuntimeProblem& problem, std::wstring_view oldest) {
    const std::wstring page = to_wide(webview2_download_page);
    const std::wstring text = what_is_wrong(problem, oldest) +
                              L"\n\nMicrosoft offers it for free as the Evergreen WebView2 Runtime:\n" + page +
                              L"\n\nOpen that page now?";
    if (MessageBoxW(nullptr, text.c_str(), title, MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND) == IDYES)
        (void)open_in_default_browser(page);
}

// The start at sign-in failed, and the runtime is there now.
void tell_user_since_solved(const RuntimeProblem& problem) {
    const std::wstring what = problem.too_old ? L"the Microsoft Edge WebView2 Runtime was too old"
                                              : L"the Microsoft Edge WebView2 Runtime was not installed";
    const std::wstring text = L"Quorvel Read could not start when you signed in: " + what +
                              L". It is there now, and Quorvel Read starts.";
    MessageBoxW(nullptr, text.c_str(), title, MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

}  // namespace

void RememberedRuntimeProblem::remember(const RuntimeProblem& problem) const {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << (problem.too_old ? "too-old " + to_utf8(problem.installed_version) : std::string("missing")) << '\n';
}

std::optional<RuntimeProblem> RememberedRuntimeProblem::take() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::nullopt;
    std::string word, version;
    in >> word >> version;
    in.close();
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    if (word == "too-old") return RuntimeProblem{.too_old = true, .installed_version = to_wide(version)};
    return RuntimeProblem{};
}

Outcome require_webview2_runtime(const std::filesystem::path& program_folder, std::string_view data_folder_name,
                                 std::wstring_view oldest, bool user_started) {
    const auto problem = find_webview2_runtime_problem(program_folder, oldest);
    // Without a folder of our own there is nothing to remember in; the
    // problem is still told, or at least written to the standard error.
    const auto folder = local_app_data_folder(data_folder_name);
    std::optional<RememberedRuntimeProblem> memory;
    if (folder) memory.emplace(*folder);
    if (problem) {
        if (user_started) {
            if (memory) (void)memory->take();
            tell_user(*problem, oldest);
        } else if (memory) {
            memory->remember(*problem);
        }
        return fail(runtime_problem_text(*problem, oldest));
    }
    if (user_started && memory) {
        if (const auto remembered = memory->take()) tell_user_since_solved(*remembered);
    }
    return {};
}

}  // namespace quorvel::win
