// Prints what another program finds on the clipboard: one line per format
// in the system's order, "<id> <name> <size> <hex bytes>", for the memory
// formats; "<id> <name> handle" for the others.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

bool is_handle_format(UINT format) {
    switch (format) {
        case CF_BITMAP:
        case CF_METAFILEPICT:
        case CF_PALETTE:
        case CF_ENHMETAFILE:
        case CF_OWNERDISPLAY:
        case CF_DSPBITMAP:
        case CF_DSPMETAFILEPICT:
        case CF_DSPENHMETAFILE: return true;
        default: return format >= CF_PRIVATEFIRST && format <= CF_GDIOBJLAST;
    }
}

std::string name_of(UINT format) {
    char name[256];
    const int length = GetClipboardFormatNameA(format, name, sizeof(name));
    return length > 0 ? std::string(name, static_cast<std::size_t>(length)) : "-";
}

}  // namespace

int main() {
    bool open = false;
    for (int attempt = 0; attempt < 50 && !open; ++attempt) {
        open = OpenClipboard(nullptr) != FALSE;
        if (!open) Sleep(20);
    }
    if (!open) {
        std::printf("cannot open the clipboard\n");
        return 1;
    }
    for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
        std::printf("%u %s ", format, name_of(format).c_str());
        const HANDLE data = is_handle_format(format) ? nullptr : GetClipboardData(format);
        if (data == nullptr) {
            std::printf("handle\n");
            continue;
        }
        const SIZE_T size = GlobalSize(data);
        std::printf("%zu ", static_cast<std::size_t>(size));
        if (const auto* bytes = static_cast<const unsigned char*>(GlobalLock(data))) {
            for (SIZE_T i = 0; i < size; ++i) std::printf("%02x", bytes[i]);
            GlobalUnlock(data);
        }
        std::printf("\n");
    }
    CloseClipboard();
    std::fflush(stdout);
    return 0;
}
