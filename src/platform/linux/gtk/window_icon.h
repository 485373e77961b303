#pragma once

#include "app/error.h"

namespace quorvel::gtk {

// Makes the built-in icon (every size) the default icon of all windows.
// Without it the program still runs; the tray refuses to start.
Outcome install_default_window_icon();

}  // namespace quorvel::gtk
