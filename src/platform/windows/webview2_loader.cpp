#include "platform/windows/webview2_loader.h"

#include <objbase.h>

#include <utility>

#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

template <typename Function>
Function entry_point(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::expected<WebView2Loader, Error> WebView2Loader::load(const std::filesystem::path& program_folder) {
    const std::filesystem::path path = program_folder / file_name;
    // An absolute path, and the loader's own imports from System32 only.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        const std::string where = to_utf8(path.wstring());
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_MOD_NOT_FOUND)
            return fail("WebView2Loader.dll is missing: reinstall Quorvel Read (looked for " + where + ")");
        return fail_code("WebView2Loader.dll could not be loaded from " + where, error);
    }
    const auto get_version = entry_point<GetVersion>(module, "GetAvailableCoreWebView2BrowserVersionString");
    const auto create = entry_point<CreateEnvironment>(module, "CreateCoreWebView2EnvironmentWithOptions");
    if (get_version == nullptr || create == nullptr) {
        FreeLibrary(module);
        return fail("WebView2Loader.dll in " + to_utf8(program_folder.wstring()) + " is not a WebView2 loader");
    }

    LPWSTR version = nullptr;
    const HRESULT found = get_version(nullptr, &version);
    std::wstring runtime_version = version != nullptr ? version : L"";
    if (version != nullptr) CoTaskMemFree(version);
    if (FAILED(found) || runtime_version.empty()) {
        FreeLibrary(module);
        return fail(
            "the Microsoft Edge WebView2 Runtime is not installed; get it from "
            "https://go.microsoft.com/fwlink/p/?LinkId=2124703");
    }
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(create)), &pinned);
    return WebView2Loader(create, std::move(runtime_version));
}

HRESULT WebView2Loader::create_environment(PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    // No browser folder of our own: the installed runtime.
    return create_(nullptr, user_data_folder, options, handler);
}

}  // namespace quorvel::win
