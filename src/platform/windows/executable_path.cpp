#include "platform/windows/executable_path.h"

#include <windows.h>

#include <string>

#include "platform/windows/win_error.h"

namespace quorvel::win {

std::expected<std::filesystem::path, Error> running_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail_last_error("cannot find the running executable");
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);  // truncated: long path
    }
}

}  // namespace quorvel::win
