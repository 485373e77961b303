#pragma once

#include <string_view>

namespace quorvel::gtk {

// Whether Ctrl+C copies in a window whose WM_CLASS class is `window_class`.
// It does not in terminal emulators, which pass it on as an interrupt to the
// program they run, nor in Emacs, where it starts a command. Case is
// ignored: programs have changed the capitals of their class over versions.
bool ctrl_c_copies_in(std::string_view window_class);

}  // namespace quorvel::gtk
