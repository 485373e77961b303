#include "platform/windows/gdi_screen_capture.h"

#include <windows.h>

#include <memory>

#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

struct ReleaseScreenDc {
    void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
struct DeleteDc {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
struct DeleteBitmap {
    void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, ReleaseScreenDc>;
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, DeleteDc>;
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, DeleteBitmap>;

// Puts the bitmap back out of the DC when the scope ends: a bitmap still
// selected into a DC cannot be deleted.
class SelectScope {
public:
    SelectScope(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    SelectScope(const SelectScope&) = delete;
    SelectScope& operator=(const SelectScope&) = delete;
    ~SelectScope() {
        if (previous_ != nullptr && previous_ != HGDI_ERROR) SelectObject(dc_, previous_);
    }
    bool ok() const { return previous_ != nullptr && previous_ != HGDI_ERROR; }

private:
    HDC dc_;
    HGDIOBJ previous_;
};

BOOL CALLBACK collect_monitor(HMONITOR, HDC, LPRECT rect, LPARAM context) {
    auto* found = reinterpret_cast<std::vector<Monitor>*>(context);
    found->push_back({rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top});
    return TRUE;
}

}  // namespace

std::expected<std::vector<Monitor>, Error> GdiScreenCapture::monitors() {
    std::vector<Monitor> found;
    if (!EnumDisplayMonitors(nullptr, nullptr, &collect_monitor, reinterpret_cast<LPARAM>(&found))) {
        return fail_last_error("EnumDisplayMonitors");
    }
    return found;
}

std::expected<Image, Error> GdiScreenCapture::capture(const Monitor& monitor) {
    if (monitor.width <= 0 || monitor.height <= 0) return fail("monitor area is empty");

    const ScreenDc screen(GetDC(nullptr));
    if (!screen) return fail("GetDC (screen) failed");
    const MemoryDc memory(CreateCompatibleDC(screen.get()));
    if (!memory) return fail("CreateCompatibleDC failed");

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = monitor.width;
    info.bmiHeader.biHeight = -monitor.height;  // negative: top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    Bitmap bitmap(CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap || bits == nullptr) return fail_last_error("CreateDIBSection");

    {
        const SelectScope selected(memory.get(), bitmap.get());
        if (!selected.ok()) return fail("SelectObject (capture bitmap) failed");
        // CAPTUREBLT takes layered windows (menus, tooltips, many modern
        // windows) into the picture too.
        if (!BitBlt(memory.get(), 0, 0, monitor.width, monitor.height, screen.get(), monitor.x, monitor.y,
                    SRCCOPY | CAPTUREBLT)) {
            return fail_last_error("BitBlt (screen)");
        }
        // The blit may still be queued; the bytes are read directly.
        GdiFlush();
    }

    // The encoder reads the section's rows as they are, at its own pitch.
    DIBSECTION section{};
    if (GetObjectW(bitmap.get(), sizeof(section), &section) != sizeof(section) || section.dsBm.bmWidthBytes <= 0) {
        return fail("GetObject (capture bitmap) failed");
    }
    Image image;
    image.width = monitor.width;
    image.height = monitor.height;
    image.stride = static_cast<std::size_t>(section.dsBm.bmWidthBytes);
    image.layout = PixelLayout::bgrx;
    image.shared_size = image.stride * static_cast<std::size_t>(monitor.height);
    // The pixels stay in the DIB section; the pointer owns the bitmap.
    const std::shared_ptr<std::remove_pointer_t<HBITMAP>> owner(bitmap.release(), DeleteBitmap{});
    image.shared_pixels = std::shared_ptr<const unsigned char>(owner, static_cast<const unsigned char*>(bits));
    return image;
}

}  // namespace quorvel::win
