#include "windows/clipboard_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>

#include "windows/child_process.h"

namespace quorvel::win::testing {

bool put_on_clipboard(const std::vector<RawFormat>& formats) {
    // A clipboard emptied without an owner window refuses data.
    const HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (owner == nullptr) return false;
    bool ok = false;
    for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
        ok = OpenClipboard(owner) != FALSE;
        if (!ok) Sleep(10);
    }
    if (ok) {
        ok = EmptyClipboard() != FALSE;
        for (const RawFormat& format : formats) {
            HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, format.bytes.size());
            if (memory == nullptr) {
                ok = false;
                continue;
            }
            if (!format.bytes.empty()) {
                std::memcpy(GlobalLock(memory), format.bytes.data(), format.bytes.size());
                GlobalUnlock(memory);
            }
            if (SetClipboardData(format.id, memory) == nullptr) {
                GlobalFree(memory);
                ok = false;
            }
        }
        CloseClipboard();
    }
    DestroyWindow(owner);
    return ok;
}

std::string unicode_text_bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
}

std::string small_dib() {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = 2;
    header.biHeight = 2;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = 16;  // two rows of 6 bytes, padded to 8
    std::string dib(reinterpret_cast<const char*>(&header), sizeof(header));
    const unsigned char pixels[16] = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
    dib.append(reinterpret_cast<const char*>(pixels), sizeof(pixels));
    return dib;
}

std::vector<std::string> clipboard_seen_by_another_program() {
    auto peek = ChildProcess::start(L"clipboard_peek.exe", {});
    if (!peek) return {"clipboard_peek.exe did not start"};
    const std::optional<std::string> output = peek->read_to_exit(std::chrono::seconds(20));
    if (!output) return {"clipboard_peek.exe did not finish"};
    std::vector<std::string> lines;
    std::istringstream stream(*output);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace quorvel::win::testing
