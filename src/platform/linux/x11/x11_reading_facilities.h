#pragma once

#include <functional>
#include <memory>

#include "platform/linux/session_reading_facilities.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

class X11FocusTracker;
class X11HotkeyService;

// The reading facilities of the X11 back-end, made together because they
// depend on one another: key simulation must know when our own hotkey grab
// holds the keyboard. Made and shut down on the GTK main thread, after
// gtk_init; workers may keep using the facilities they copied until then.
class X11ReadingFacilities final : public SessionReadingFacilities {
public:
    using HotkeyDelivery = std::function<void(const Hotkey&, HotkeyState)>;

    // The clipboard serves its requests on the main thread through `post`.
    // The steps of each action are noted where QUORVEL_STAGE_LOG names a file.
    X11ReadingFacilities(HotkeyDelivery deliver, X11Clipboard::Poster post);
    X11ReadingFacilities(HotkeyDelivery deliver, X11Clipboard::Poster post, std::shared_ptr<StageLog> stages);
    X11ReadingFacilities(const X11ReadingFacilities&) = delete;
    X11ReadingFacilities& operator=(const X11ReadingFacilities&) = delete;
    ~X11ReadingFacilities() override;

    const ReadingFacilities& facilities() const override { return facilities_; }

    // Main thread, once the loop has ended: lets go of the hotkey grabs and
    // hands a clipboard we own to the clipboard manager, if one runs.
    void shut_down() override;

    // The focus tracker takes note of the focused window while it is
    // still the user's.
    void tray_menu_opening() override;

private:
    // The hotkeys tell the focus tracker, made after them, of each press.
    X11ReadingFacilities(HotkeyDelivery deliver, X11Clipboard::Poster post, std::shared_ptr<StageLog> stages,
                         std::shared_ptr<std::weak_ptr<X11FocusTracker>> focus_slot);

    std::shared_ptr<X11HotkeyService> hotkeys_;
    std::shared_ptr<X11Clipboard> clipboard_;
    std::shared_ptr<std::weak_ptr<X11FocusTracker>> focus_slot_;
    bool shut_down_ = false;
    ReadingFacilities facilities_;
};

}  // namespace quorvel::gtk
