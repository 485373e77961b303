#include "platform/linux/wayland/portal_screen_capture.h"

#include <gio/gio.h>

#include <optional>
#include <utility>

#include "platform/linux/dbus/portal_request.h"
#include "platform/linux/wayland/desktop_layout.h"
#include "platform/linux/wayland/png_picture.h"
#include "platform/linux/wayland/screenshot_file.h"

namespace quorvel::gtk {
namespace {

constexpr const char* screenshot_interface = "org.freedesktop.portal.Screenshot";

bool whole_desktop(const Monitor& monitor) { return monitor.width <= 0 || monitor.height <= 0; }

// The output's own scale, when the monitor is one of the layout's outputs.
std::optional<double> scale_of(const DesktopLayout& layout, const Monitor& monitor) {
    for (const OutputPlacement& output : layout.outputs) {
        if (output.area.x == monitor.x && output.area.y == monitor.y && output.area.width == monitor.width &&
            output.area.height == monitor.height) {
            return output.scale;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, Error> request_portal_screenshot(DesktopPortal& portal) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    auto results = portal.request(screenshot_interface, "Screenshot", g_variant_new("(sa{sv})", "", &options),
                                  screenshot_time_limit);
    if (!results) return std::unexpected(results.error());
    const char* uri = nullptr;
    if (!g_variant_lookup(results->get(), "uri", "&s", &uri) || uri == nullptr) {
        return fail("the portal's screenshot answer has no uri");
    }
    return std::string(uri);
}

PortalScreenCapture::PortalScreenCapture(ScreenshotRequest take_screenshot, LayoutQuery layout)
    : take_screenshot_(std::move(take_screenshot)), layout_(std::move(layout)) {}

std::expected<std::vector<Monitor>, Error> PortalScreenCapture::monitors() {
    if (layout_) {
        if (auto layout = layout_(); layout && layout->pointer_output < layout->outputs.size()) {
            return std::vector<Monitor>{layout->outputs[layout->pointer_output].area};
        }
    }
    return std::vector<Monitor>{Monitor{}};
}

std::expected<Image, Error> PortalScreenCapture::capture(const Monitor& monitor) {
    const timespec requested_at = file_clock_now();
    auto uri = take_screenshot_();
    if (!uri) return std::unexpected(uri.error());
    auto path = local_path_of_uri(*uri);
    if (!path) return std::unexpected(path.error());
    auto file = take_screenshot_file(*path, requested_at);
    if (!file) return std::unexpected(file.error());
    auto picture = decode_png(file->bytes);
    if (!picture || whole_desktop(monitor) || !layout_) return picture;

    // Asked again: the layout may have changed since monitors(), and the
    // picture shows the desktop as it is now.
    auto layout = layout_();
    if (!layout) return picture;
    const Monitor desktop = desktop_bounds(layout->outputs);
    const auto scale = scale_of(*layout, monitor);
    // An area that is no output of the layout keeps the picture's pixels.
    const double factor = static_cast<double>(picture->width) / desktop.width;
    auto place = output_in_picture(monitor, scale.value_or(factor), desktop, picture->width, picture->height);
    // A picture that does not show this layout: where the output is in it
    // is unknown, so the whole desktop goes, as where no compositor tells.
    if (!place) return picture;
    return cut_out(*picture, place->source, place->width, place->height);
}

std::shared_ptr<ScreenCapture> open_portal_screen_capture(std::shared_ptr<DesktopPortal> portal,
                                                          LayoutQuery layout) {
    return std::make_shared<PortalScreenCapture>(
        [portal = std::move(portal)]() -> std::expected<std::string, Error> {
            if (!portal) return fail("no session bus for the desktop portal");
            return request_portal_screenshot(*portal);
        },
        std::move(layout));
}

}  // namespace quorvel::gtk
