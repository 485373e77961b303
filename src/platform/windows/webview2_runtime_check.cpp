#include "platform/windows/webview2_runtime_check.h"

#include <windows.h>
#include <objbase.h>

#include "platform/windows/wide_string.h"
#include "platform/windows/webview2_loader.h"

namespace quorvel::win {
namespace {

using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CompareVersions = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, int*);

template <typename Function>
Function entry_point(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::optional<RuntimeProblem> find_webview2_runtime_problem(const std::filesystem::path& program_folder,
                                                            std::wstring_view oldest) {
    const std::filesystem::path path = program_folder / WebView2Loader::file_name;
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return std::nullopt;
    const auto get_version = entry_point<GetVersion>(module, "GetAvailableCoreWebView2BrowserVersionString");
    const auto compare = entry_point<CompareVersions>(module, "CompareBrowserVersions");
    std::optional<RuntimeProblem> problem;
    if (get_version != nullptr) {
        LPWSTR found = nullptr;
        const HRESULT result = get_version(nullptr, &found);
        const std::wstring version = found != nullptr ? found : L"";
        if (found != nullptr) CoTaskMemFree(found);
        const std::wstring wanted(oldest);
        int order = 0;
        if (FAILED(result) || version.empty()) {
            problem = RuntimeProblem{};
        } else if (compare != nullptr && SUCCEEDED(compare(version.c_str(), wanted.c_str(), &order)) && order < 0) {
            problem = RuntimeProblem{.too_old = true, .installed_version = version};
        }
    }
    FreeLibrary(module);
    return problem;
}

std::string runtime_problem_text(const RuntimeProblem& problem, std::wstring_view oldest) {
    if (problem.too_old)
        return "the Microsoft Edge WebView2 Runtime is too old (" + to_utf8(problem.installed_version) + ", " +
               to_utf8(oldest) + " or later needed); get the current one from " + std::string(webview2_download_page);
    return "the Microsoft Edge WebView2 Runtime is not installed; get it from " + std::string(webview2_download_page);
}

}  // namespace quorvel::win
