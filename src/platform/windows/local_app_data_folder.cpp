#include "platform/windows/local_app_data_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {

std::expected<std::filesystem::path, Error> local_app_data_folder(std::string_view name) {
    PWSTR base = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base);
    if (FAILED(found) || base == nullptr) {
        if (base != nullptr) CoTaskMemFree(base);
        return fail_code("the local application data folder is unknown", static_cast<std::uint32_t>(found));
    }
    std::filesystem::path folder = std::filesystem::path(base) / to_wide(name);
    CoTaskMemFree(base);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail_last_error("cannot make " + to_utf8(folder.wstring()));
    return folder;
}

}  // namespace quorvel::win
