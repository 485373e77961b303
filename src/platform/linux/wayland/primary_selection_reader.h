#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "reading/facilities.h"

namespace quorvel::gtk {

// Where the primary selection is asked for.
struct PrimarySelectionSources {
    // The compositor, as wl_display_connect takes it (a name in
    // XDG_RUNTIME_DIR or a full path); empty: WAYLAND_DISPLAY.
    std::string wayland_display;
    // XWayland's display, for compositors that bridge their selections to X
    // clients only; empty: no X bridge.
    std::string x_display;
    // The longest one read may take, the transfer included.
    std::chrono::milliseconds timeout{2000};
};

// The focus of a Wayland session, for reading the selected text without a
// key: a Wayland client cannot tell which program has the focus, and needs
// not, since the primary selection is the text the user selected last,
// wherever that was. Its program never copies (CopyWay::no_key) and never
// owns the clipboard; selected_text() reads the primary selection as UTF-8:
//
// - through data-control (ext-data-control-v1, else zwlr_data_control v2),
//   which serves a client without the focus: wlroots compositors, KWin;
// - otherwise through XWayland's selection bridge, as an X client of its own
//   (mutter serves X clients the selection of Wayland clients).
//
// The CLIPBOARD selection is never read, not even when there is no primary
// selection: a clipboard left from long ago may hold a password. No
// selection, or no text in it, is an error.
//
// Any thread: each read opens connections of its own and closes them.
std::shared_ptr<FocusTracker> open_primary_selection_reader(PrimarySelectionSources sources);

}  // namespace quorvel::gtk
