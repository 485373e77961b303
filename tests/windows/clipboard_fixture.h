#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::win::testing {

// Data some other program might put on the clipboard.
struct RawFormat {
    UINT id = 0;
    std::string bytes;
};

// Puts exactly these formats on the clipboard through plain Win32 calls,
// as their own program would; true on success.
bool put_on_clipboard(const std::vector<RawFormat>& formats);

// UTF-16 bytes of `text` with the terminator CF_UNICODETEXT carries.
std::string unicode_text_bytes(const std::wstring& text);

// A small bottom-up 24-bit DIB (header and pixels) as CF_DIB holds it.
std::string small_dib();

// The clipboard as another process sees it (clipboard_peek.exe): one line
// per format, "<id> <name> <size> <hex>"; sorted, since formats the system
// makes on request come in no fixed order. Empty string when the peek
// failed to run.
std::vector<std::string> clipboard_seen_by_another_program();

}  // namespace quorvel::win::testing
