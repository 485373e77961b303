#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/error.h"
#include "platform/linux/wayland/compositor_outputs.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

class DesktopPortal;

// One non-interactive screenshot of the whole desktop; the `uri` the portal
// answered with.
using ScreenshotRequest = std::function<std::expected<std::string, Error>()>;

// The first time, a portal may ask the user whether programs may take
// screenshots (GNOME does): time enough to read and answer that.
inline constexpr std::chrono::milliseconds screenshot_time_limit{90'000};

// org.freedesktop.portal.Screenshot.Screenshot with interactive and modal
// off, through `portal`.
std::expected<std::string, Error> request_portal_screenshot(DesktopPortal& portal);

// Screenshots in a Wayland session, where no client may read the screen
// itself. There is no pointer position to ask for, so monitors() gives
// exactly one: the output under the pointer where the compositor tells it
// (`layout`), else the whole desktop, as an empty rectangle at the origin
// since only the portal's picture knows the desktop's size. capture() asks
// the portal for the whole desktop, deletes the file the portal wrote for
// it, and cuts out that output at its own pixel size. `layout` may be
// empty; both may be called from any thread.
class PortalScreenCapture final : public ScreenCapture {
public:
    PortalScreenCapture(ScreenshotRequest take_screenshot, LayoutQuery layout);

    std::expected<std::vector<Monitor>, Error> monitors() override;
    std::expected<Image, Error> capture(const Monitor& monitor) override;

private:
    ScreenshotRequest take_screenshot_;
    LayoutQuery layout_;
};

// The capture through `portal` (null where there is no session bus: every
// capture then fails, as the portal's own absence would make it), cropped
// by `layout` (see layout_query_from_process_environment()).
std::shared_ptr<ScreenCapture> open_portal_screen_capture(std::shared_ptr<DesktopPortal> portal,
                                                          LayoutQuery layout);

}  // namespace quorvel::gtk
