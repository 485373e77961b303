#include "platform/linux/gtk/window_icon.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/embedded_resources.h"
#include "platform/linux/gtk/gobject_ptr.h"

namespace quorvel::gtk {
namespace {

std::expected<GObjectPtr<GdkPixbuf>, Error> decode_png(std::span<const unsigned char> png) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return fail("no PNG loader");
    GError* raw_error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw_error);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
    GErrorPtr error(raw_error);
    if (!written || !closed) return fail(std::string("icon image: ") + (error ? error->message : "unreadable"));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) return fail("icon image: empty");
    return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

Outcome install_default_window_icon() {
    GList* list = nullptr;
    std::vector<GObjectPtr<GdkPixbuf>> images;
    for (const auto png : resources::icon_pngs()) {
        auto image = decode_png(png);
        if (!image) return std::unexpected(image.error());
        list = g_list_append(list, image->get());
        images.push_back(*std::move(image));
    }
    gtk_window_set_default_icon_list(list);  // takes its own references
    g_list_free(list);
    return {};
}

}  // namespace quorvel::gtk
