#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/error.h"
#include "tray/tray_facility.h"

namespace quorvel::win {

// A popup menu handle. Shared so check entries can reach the menu they were
// put in without keeping it alive.
using SharedMenu = std::shared_ptr<std::remove_pointer_t<HMENU>>;

// What every entry made by the notification-area tray has: its command
// (the WM_COMMAND identifier, 0 for a separator) and the entry id the menu
// handler is given.
class NativeEntry {
public:
    NativeEntry(UINT command, std::string id, std::string label)
        : command_(command), id_(std::move(id)), label_(std::move(label)) {}
    virtual ~NativeEntry() = default;
    NativeEntry(const NativeEntry&) = delete;
    NativeEntry& operator=(const NativeEntry&) = delete;

    UINT command() const { return command_; }
    const std::string& id() const { return id_; }
    bool in_menu() const { return in_menu_; }
    // Appends the entry at the end of `menu`; an entry goes into one menu
    // only.
    Outcome append_to(const SharedMenu& menu);

protected:
    virtual UINT extra_flags() const { return 0; }
    virtual void attached(const SharedMenu&) {}

private:
    UINT command_;
    std::string id_;
    std::string label_;
    bool in_menu_ = false;
};

class PlainEntry final : public TrayMenuEntry, public NativeEntry {
public:
    using NativeEntry::NativeEntry;
};

// The mark is Windows' own check mark. Windows never flips it on a choice,
// so it changes only through set_checked.
class CheckEntry final : public TrayCheckItem, public NativeEntry {
public:
    CheckEntry(UINT command, std::string id, std::string label, bool checked)
        : NativeEntry(command, std::move(id), std::move(label)), checked_(checked) {}
    Outcome set_checked(bool checked) override;

private:
    UINT extra_flags() const override { return checked_ ? MF_CHECKED : MF_UNCHECKED; }
    void attached(const SharedMenu& menu) override { menu_ = menu; }

    bool checked_;
    std::weak_ptr<std::remove_pointer_t<HMENU>> menu_;
};

class NativeMenu final : public TrayMenu {
public:
    // Checks that every entry was made here and is in no menu yet, then
    // builds the popup menu.
    static std::expected<std::shared_ptr<NativeMenu>, Error> create(std::vector<std::shared_ptr<TrayMenuEntry>> entries);

    HMENU handle() const { return menu_.get(); }
    // The entry id behind a WM_COMMAND identifier of this menu.
    std::optional<std::string> entry_id(UINT command) const;

private:
    NativeMenu(SharedMenu menu, std::vector<std::shared_ptr<TrayMenuEntry>> entries)
        : menu_(std::move(menu)), entries_(std::move(entries)) {}

    SharedMenu menu_;
    std::vector<std::shared_ptr<TrayMenuEntry>> entries_;
};

// Menu text shows "&" as a mnemonic marker unless it is doubled.
std::wstring menu_text(std::string_view label);

}  // namespace quorvel::win
