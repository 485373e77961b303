#include "platform/linux/wayland/wayland_reading_facilities.h"

#include <string>

#include "platform/jpeg/striped_jpeg_encoder.h"
#include "platform/linux/dbus/portal_request.h"
#include "platform/linux/thread_sleeper.h"
#include "platform/linux/wayland/portal_global_shortcuts.h"
#include "reading/action_serializer.h"

namespace quorvel::gtk {

WaylandReadingFacilities::WaylandReadingFacilities(HotkeyDelivery deliver, X11Clipboard::Poster post)
    : post_(std::move(post)) {
    // Without a session bus there is no portal: the action arguments bound
    // in the desktop's own shortcut settings remain.
    if (auto portal = DesktopPortal::on_session_bus(portal_application_id)) {
        portal_ = *std::move(portal);
        hotkeys_ = std::make_shared<PortalGlobalShortcuts>(portal_, reading_portal_shortcuts(), std::move(deliver));
        facilities_.hotkeys = hotkeys_;
    }
    facilities_.jpeg = std::make_shared<jpeg::StripedJpegEncoder>();
    facilities_.sleeper = std::make_shared<ThreadSleeper>();
    facilities_.serializer = std::make_shared<ActionSerializer>();
    // To be filled when their readers join:
    // - focus: the primary-selection reader (open_primary_selection_reader):
    //   data-control where the compositor offers it, else XWayland's
    //   selection bridge; its programs copy with CopyWay::no_key.
    // - screen: the Screenshot portal (open_portal_screen_capture), through
    //   portal_, which has registered the application id.
    // Until then read selection sends the page nothing to read and read
    // screen fails as a failed capture does; neither falls back to X11.
}

WaylandReadingFacilities::~WaylandReadingFacilities() = default;

void WaylandReadingFacilities::shut_down() {
    if (shut_down_) return;
    shut_down_ = true;
    if (hotkeys_) hotkeys_->release();
}

}  // namespace quorvel::gtk
