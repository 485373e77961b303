#include "platform/windows/win_error.h"

#include <windows.h>

#include "platform/windows/wide_string.h"

namespace quorvel::win {

std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        std::wstring_view wide(buffer, length);
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
            wide.remove_suffix(1);
        text = to_utf8(wide);
    }
    if (buffer) LocalFree(buffer);
    if (text.empty()) return "error " + std::to_string(code);
    return text + " (error " + std::to_string(code) + ")";
}

std::unexpected<Error> fail_code(std::string_view what, std::uint32_t code) {
    return fail(std::string(what) + ": " + system_message(code));
}

std::unexpected<Error> fail_last_error(std::string_view what) { return fail_code(what, GetLastError()); }

}  // namespace quorvel::win
