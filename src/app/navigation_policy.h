#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Whether two addresses are http(s) addresses of one origin: scheme, host
// and port (the scheme's default when none is given). Anything that is not
// a usable http(s) address shares an origin with nothing.
bool same_origin(std::string_view a, std::string_view b);

// Whether the bridge may speak to the document at `page_address` (the
// Reader window's main frame as it stands): only while it is on the reader
// page's origin. Elsewhere (a sign-in passing through another site, a page
// the window was led to) a call is dropped, as it is before the page has
// defined its bridge.
bool bridge_may_reach(std::string_view page_address, std::string_view reader_address);

// What set a navigation of the Reader window going.
enum class NavigationCause {
    program,   // the program's own load of the reader or the fallback page
    link,      // the user clicked a link or sent a form
    script,    // the page's script, a history step or a reload by the page
    redirect,  // a server's redirect of a navigation already let through
};

struct Navigation {
    std::string_view address;  // where it goes
    // The address of the document the window shows now.
    std::string_view current;
    NavigationCause cause = NavigationCause::script;
    // A user's gesture is behind it: a click, also when a script of the
    // click's handler navigates.
    bool user_gesture = false;
};

enum class NavigationAction {
    load,             // in the window
    hand_to_desktop,  // to the desktop's handler of its scheme; the page stays
    refuse,           // nothing happens; the page stays
};

// The addresses the window's decisions are made against.
struct NavigationOrigins {
    std::string_view reader;  // the reader page's address
    // The program's own local content: a scheme ("quorvel:") or an http(s)
    // origin ("https://quorvel.localhost").
    std::string_view local;
};

// What the Reader window does with a navigation of its page:
//  - the program's own loads always load;
//  - the program's local content is reached by nothing else;
//  - http(s) on the reader page's origin loads, and so does a redirect: a
//    sign-in passing through another site comes back by itself;
//  - a link the user follows from the reader page to another site goes to
//    the default browser, and the reader page stays; once the window is
//    elsewhere (a sign-in waiting for the user) its links load there;
//  - the page's own script may take the window to another site (a sign-in
//    that starts with location.assign): the bridge is silent there;
//  - mailto: goes to the desktop's mail handler, on a user's gesture only;
//  - about:, data: and blob: documents are the engine's own, shown in
//    place (frames of the page use them);
//  - every other scheme (file:, made-up ones, another program's) is
//    refused, and the page stays as it was.
NavigationAction decide_navigation(const Navigation& navigation, const NavigationOrigins& origins);

// What becomes of a download the page starts: never saved by the web view;
// an http(s) address is handed to the default browser, anything else
// (blob:, data:, a local file) is refused.
NavigationAction decide_download(std::string_view address);

// The lower-case scheme of an address, without ":"; empty when it has none.
std::string address_scheme(std::string_view address);

}  // namespace quorvel
