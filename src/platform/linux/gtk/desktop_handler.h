#pragma once

namespace quorvel::gtk {

// Hands an address to the desktop's handler of its scheme
// (x-scheme-handler/http, /https, /mailto): the default browser or the mail
// program. The caller has checked the address. A failure has no one to
// tell but the page, which asked for nothing back, so it is dropped.
void open_with_desktop(const char* address);

}  // namespace quorvel::gtk
