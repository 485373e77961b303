#pragma once

#include <string_view>

namespace quorvel {

// What becomes of a window that the page in the Reader window asks for.
enum class NewWindowAction {
    // A window of ours beside the Reader window, sharing the page's session;
    // the page keeps it as window.opener (a sign-in pop-up).
    open_page_window,
    // The desktop's handler of the address's scheme, which shares nothing
    // with the page: the default browser for http(s), the mail program for
    // mailto.
    hand_to_desktop,
    // Nothing opens.
    refuse,
};

// How the page asked for the window.
enum class NewWindowOrigin {
    script,      // window.open, which keeps an opener
    link_click,  // a link with target="_blank", which does not
};

// Where a web view does not say how a window was asked for (WebView2): a
// user's click on a target="_blank" link names no window and asks for no
// place or size; window.open names its window or gives its features, and
// without a user's gesture it is a script's in any case.
NewWindowOrigin new_window_origin(bool user_initiated, std::string_view window_name, bool asks_for_place_or_size);

// Pop-ups may load web pages or start blank (filled in by their opener);
// links go to the desktop only when they are web or mail addresses, so a
// page can never have a local file or a script run outside the web view.
NewWindowAction decide_new_window(NewWindowOrigin origin, std::string_view address);

// Whether `address` is an absolute http or https address with a host.
bool is_web_address(std::string_view address);

// Whether `address` is a mailto: address with something after the scheme.
bool is_mail_address(std::string_view address);

}  // namespace quorvel
