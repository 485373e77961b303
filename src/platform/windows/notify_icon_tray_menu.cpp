#include "platform/windows/notify_icon_tray_menu.h"

#include <utility>

#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {

std::wstring menu_text(std::string_view label) {
    std::wstring text;
    for (const wchar_t c : to_wide(label)) {
        if (c == L'&') text += L'&';
        text += c;
    }
    return text;
}

Outcome NativeEntry::append_to(const SharedMenu& menu) {
    if (in_menu_) return fail("tray: a menu entry is already in a menu");
    BOOL appended = FALSE;
    if (command_ == 0) {
        appended = AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
    } else {
        const std::wstring text = menu_text(label_);
        appended = AppendMenuW(menu.get(), MF_STRING | MF_ENABLED | extra_flags(), command_, text.c_str());
    }
    if (!appended) return fail_last_error("AppendMenuW");
    in_menu_ = true;
    attached(menu);
    return {};
}

Outcome CheckEntry::set_checked(bool checked) {
    if (const SharedMenu menu = menu_.lock()) {
        // Returns the previous state, or -1 when the item is gone.
        if (CheckMenuItem(menu.get(), command(), MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED)) ==
            static_cast<DWORD>(-1)) {
            return fail("tray: the check entry is not in its menu");
        }
    }
    checked_ = checked;
    return {};
}

std::expected<std::shared_ptr<NativeMenu>, Error> NativeMenu::create(
    std::vector<std::shared_ptr<TrayMenuEntry>> entries) {
    std::vector<NativeEntry*> natives;
    for (const auto& entry : entries) {
        auto* native = dynamic_cast<NativeEntry*>(entry.get());
        if (native == nullptr) return fail("tray: a menu entry that this tray did not make");
        if (native->in_menu()) return fail("tray: a menu entry is already in a menu");
        natives.push_back(native);
    }
    for (std::size_t i = 0; i < natives.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (natives[i] == natives[j]) return fail("tray: a menu entry is listed twice");
        }
    }
    HMENU raw = CreatePopupMenu();
    if (raw == nullptr) return fail_last_error("CreatePopupMenu");
    SharedMenu menu(raw, DestroyMenu);
    for (NativeEntry* native : natives) {
        if (auto appended = native->append_to(menu); !appended) return std::unexpected(appended.error());
    }
    return std::shared_ptr<NativeMenu>(new NativeMenu(std::move(menu), std::move(entries)));
}

std::optional<std::string> NativeMenu::entry_id(UINT command) const {
    if (command == 0) return std::nullopt;
    for (const auto& entry : entries_) {
        const auto* native = dynamic_cast<const NativeEntry*>(entry.get());
        if (native->command() == command) return native->id();
    }
    return std::nullopt;
}

}  // namespace quorvel::win
