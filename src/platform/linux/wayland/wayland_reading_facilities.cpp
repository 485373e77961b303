#include "platform/linux/wayland/wayland_reading_facilities.h"

#include <cstdlib>
#include <string>

#include "platform/jpeg/striped_jpeg_encoder.h"
#include "platform/linux/dbus/portal_request.h"
#include "platform/linux/thread_sleeper.h"
#include "platform/linux/wayland/compositor_outputs.h"
#include "platform/linux/wayland/portal_global_shortcuts.h"
#include "platform/linux/wayland/portal_screen_capture.h"
#include "platform/linux/wayland/primary_selection_reader.h"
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
    // The selection is read with no key: data-control where the compositor
    // offers it, else XWayland's selection bridge (DISPLAY is XWayland's in
    // a Wayland session); never the clipboard in its place.
    const char* x_display = std::getenv("DISPLAY");
    facilities_.focus = open_primary_selection_reader(
        PrimarySelectionSources{.wayland_display = {}, .x_display = x_display != nullptr ? x_display : ""});
    // The portal registered the application id before any call of its own.
    facilities_.screen = open_portal_screen_capture(portal_, layout_query_from_process_environment());
}

WaylandReadingFacilities::~WaylandReadingFacilities() = default;

void WaylandReadingFacilities::shut_down() {
    if (shut_down_) return;
    shut_down_ = true;
    if (hotkeys_) hotkeys_->release();
}

}  // namespace quorvel::gtk
