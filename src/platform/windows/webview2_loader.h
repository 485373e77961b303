#pragma once

#include <windows.h>

#include <WebView2.h>

#include <expected>
#include <filesystem>
#include <string>

#include "app/error.h"

namespace quorvel::win {

// WebView2Loader.dll, loaded from the program's own folder and nowhere
// else: a copy planted elsewhere on the search path is never picked up.
// The loader then finds the installed WebView2 Runtime. Once loaded it is
// pinned for the life of the process: the runtime calls back into the
// loader's objects whenever it likes, so there is no safe moment to unload.
class WebView2Loader {
public:
    static constexpr wchar_t file_name[] = L"WebView2Loader.dll";

    // Fails naming what is missing: the loader beside the program, or the
    // runtime the loader looks for.
    static std::expected<WebView2Loader, Error> load(const std::filesystem::path& program_folder);

    // The runtime's version, as the loader reports it.
    const std::wstring& runtime_version() const { return runtime_version_; }

    HRESULT create_environment(PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    WebView2Loader(CreateEnvironment create, std::wstring runtime_version)
        : create_(create), runtime_version_(std::move(runtime_version)) {}

    CreateEnvironment create_ = nullptr;
    std::wstring runtime_version_;
};

}  // namespace quorvel::win
