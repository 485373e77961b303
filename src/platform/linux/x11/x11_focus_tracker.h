#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/error.h"
#include "platform/linux/unique_fd.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

// The program behind the window with the keyboard focus, as an X client:
// two windows belong to the same client when their ids share the client
// part (the bits outside the server's resource-id mask). A focus left to
// the pointer (PointerRoot, or the root window) means the window under the
// pointer. Its window class (WM_CLASS of the focus window or its nearest
// ancestor that has one) says whether Ctrl+C copies there.
//
// A focus that a panel or a menu holds (the StatusNotifierItem's menu is the
// panel's; a panel may take the focus for it) is not where the user works:
// there the program is the one whose window last had the focus otherwise,
// and focused_program() gives that window the focus back first. A thread of
// the tracker follows the focus to know it: it looks whenever the window
// manager names another active window (_NET_ACTIVE_WINDOW on the root) or
// X reports a top-level window gaining the focus, and at once when asked to
// look ahead; between those it sleeps without a timer. Panels and
// menus are told by their window type (dock, menu, pop-up and the like), by
// an override-redirect top-level, and, for `our_window`'s client (any id
// of the program's own X connection), by a window of ours inside another
// program's (the XEmbed tray icon).
//
// Any thread. Asks the server over a connection of its own, whose errors
// are returned values. `primary` reads the PRIMARY selection's text.
class X11FocusTracker final : public FocusTracker {
public:
    static std::expected<std::shared_ptr<X11FocusTracker>, Error> open(const std::string& display_name,
                                                                       std::shared_ptr<Clipboard> primary,
                                                                       std::uint32_t our_window = 0);
    X11FocusTracker(const X11FocusTracker&) = delete;
    X11FocusTracker& operator=(const X11FocusTracker&) = delete;
    ~X11FocusTracker() override;

    std::expected<std::unique_ptr<FocusedProgram>, Error> focused_program() override;

    // Any thread, returns at once. An action is about to ask (a hotkey is
    // down), or our tray menu is about to take the focus: the tracker's
    // thread looks at the focused window now, so that focused_program()
    // soon after only checks the focus is still there, and a focus that
    // moved where no event told us is known before the menu takes it.
    void look_ahead();

    struct Connection;
    // `events` is the watching thread's own connection: replies that other
    // threads wait for on `connection` never take its events off the socket.
    X11FocusTracker(std::shared_ptr<Connection> connection, std::unique_ptr<Connection> events,
                    std::shared_ptr<Clipboard> primary, UniqueFd wake);

    struct LookAhead;

private:
    void watch();
    void look_at_focus(bool asked);
    // What look_ahead() found for `window`, if it is recent; used up.
    std::unique_ptr<LookAhead> take_look_ahead(std::uint32_t window);

    std::shared_ptr<Connection> connection_;
    std::unique_ptr<Connection> events_;
    std::shared_ptr<Clipboard> primary_;
    UniqueFd wake_;  // an eventfd: a stop or a look ahead was asked for
    std::atomic<std::uint32_t> last_users_focus_{0};
    std::mutex watch_mutex_;
    bool stopping_ = false;
    bool look_now_ = false;
    std::unique_ptr<LookAhead> ahead_;  // guarded by watch_mutex_
    std::thread watcher_;  // last: started once the rest is there
};

}  // namespace quorvel::gtk
