#pragma once

#include "reading/facilities.h"

namespace quorvel::gtk {

// The reading facilities of one kind of session (X11 or Wayland), made
// together on the GTK main thread after gtk_init and shut down there once
// the loop has ended. Workers may keep using the facilities they copied
// until then.
class SessionReadingFacilities {
public:
    virtual ~SessionReadingFacilities() = default;
    virtual const ReadingFacilities& facilities() const = 0;
    // Main thread: our tray menu is about to open and may take the focus
    // from the program the user was in; a menu entry reads that program.
    virtual void tray_menu_opening() {}
    // Main thread, once the loop has ended; once.
    virtual void shut_down() = 0;
};

}  // namespace quorvel::gtk
