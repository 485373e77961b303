#include "platform/windows/notify_icon_tray_image.h"

#include <utility>

#include "app/embedded_resources.h"

namespace quorvel::win {
namespace {

// The identifier of the system's default application icon, which the
// program's icon group also uses.
constexpr WORD program_icon_group = 32512;

struct PngSize {
    int side;
    std::span<const unsigned char> png;
};

int small_icon_side() {
    const int side = GetSystemMetrics(SM_CXSMICON);
    return side > 0 ? side : 16;
}

// The smallest image that fills the side, so it is only scaled down;
// otherwise the largest.
std::span<const unsigned char> best_png_for(int side) {
    const PngSize sizes[] = {
        {16, resources::icon_png_16()}, {24, resources::icon_png_24()}, {32, resources::icon_png_32()},
        {48, resources::icon_png_48()}, {64, resources::icon_png_64()}, {256, resources::icon_png_256()},
    };
    for (const PngSize& size : sizes) {
        if (size.side >= side) return size.png;
    }
    return sizes[std::size(sizes) - 1].png;
}

}  // namespace

UniqueIcon icon_from_png(std::span<const unsigned char> png, int width, int height) {
    if (png.empty()) return nullptr;
    // Icon resources may hold PNG images since Windows Vista; 0x00030000 is
    // the resource format version the function asks for.
    return UniqueIcon(CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()), TRUE,
                                               0x00030000, width, height, LR_DEFAULTCOLOR));
}

UniqueIcon load_program_icon() {
    const int side = small_icon_side();
    // LoadImageW picks the group's image closest to the size itself.
    HANDLE loaded = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(program_icon_group), IMAGE_ICON, side, side,
                               LR_DEFAULTCOLOR);
    if (loaded != nullptr) return UniqueIcon(static_cast<HICON>(loaded));
    // Test programs and other builds without the resource script.
    return icon_from_png(best_png_for(side), side, side);
}

}  // namespace quorvel::win
