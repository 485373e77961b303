#pragma once

#include <windows.h>

#include <memory>
#include <span>
#include <type_traits>

#include "tray/tray_facility.h"

namespace quorvel::win {

struct IconDestroy {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroy>;

// A notification-area picture: one icon, owned, at the small-icon size.
class NotifyIconImage final : public TrayImage {
public:
    explicit NotifyIconImage(UniqueIcon icon) : icon_(std::move(icon)) {}
    HICON handle() const { return icon_.get(); }

private:
    UniqueIcon icon_;
};

// The program's icon at the system's small-icon size: icon group 32512 of
// the executable when it carries one, otherwise the PNG sizes built into
// the program. Null when neither gives an icon.
UniqueIcon load_program_icon();

// An icon made from PNG bytes, scaled to width x height. Null on failure.
UniqueIcon icon_from_png(std::span<const unsigned char> png, int width, int height);

}  // namespace quorvel::win
