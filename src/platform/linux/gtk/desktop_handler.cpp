#include "platform/linux/gtk/desktop_handler.h"

#include <gio/gio.h>

namespace quorvel::gtk {

void open_with_desktop(const char* address) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address, nullptr, &error)) g_clear_error(&error);
}

}  // namespace quorvel::gtk
