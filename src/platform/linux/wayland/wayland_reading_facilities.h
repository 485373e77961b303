#pragma once

#include <functional>
#include <memory>

#include "platform/linux/session_reading_facilities.h"
#include "platform/linux/x11/x11_clipboard.h"

namespace quorvel::gtk {

class DesktopPortal;
class PortalGlobalShortcuts;

// The application id the desktop's portals know the program by: the base
// name of its desktop file (resources/linux/app.quorvelread.desktop).
inline constexpr const char* portal_application_id = "app.quorvelread";

// The reading facilities of a Wayland session, where X11's grabs, XTest
// and root-window reads do nothing or raise consent dialogs: hotkeys through
// the GlobalShortcuts portal, the selection read without a keystroke, the
// screen through the Screenshot portal. There is no key simulation and no
// clipboard: nothing is copied, and the clipboard is never read in place of
// the selection (an old clipboard may hold a password).
class WaylandReadingFacilities final : public SessionReadingFacilities {
public:
    using HotkeyDelivery = std::function<void(const Hotkey&, HotkeyState)>;

    // `post` reaches the main thread, for readers that must answer there.
    WaylandReadingFacilities(HotkeyDelivery deliver, X11Clipboard::Poster post);
    WaylandReadingFacilities(const WaylandReadingFacilities&) = delete;
    WaylandReadingFacilities& operator=(const WaylandReadingFacilities&) = delete;
    ~WaylandReadingFacilities() override;

    const ReadingFacilities& facilities() const override { return facilities_; }

    // Closes the portal's shortcut session.
    void shut_down() override;

private:
    std::shared_ptr<DesktopPortal> portal_;  // null without a session bus
    std::shared_ptr<PortalGlobalShortcuts> hotkeys_;
    X11Clipboard::Poster post_;
    bool shut_down_ = false;
    ReadingFacilities facilities_;
};

}  // namespace quorvel::gtk
