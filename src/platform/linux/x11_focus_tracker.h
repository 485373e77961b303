#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

// The program behind the window with the keyboard focus, as an X client:
// two windows belong to the same client when their ids share the client
// part (the bits outside the server's resource-id mask). A focus left to
// the pointer (PointerRoot, or the root window) means the window under the
// pointer. Its window class (WM_CLASS of the focus window or its nearest
// ancestor that has one) says whether Ctrl+C copies there.
//
// Any thread. Asks the server over a connection of its own, whose errors
// are returned values. `primary` reads the PRIMARY selection's text.
class X11FocusTracker final : public FocusTracker {
public:
    static std::expected<std::shared_ptr<X11FocusTracker>, Error> open(const std::string& display_name,
                                                                       std::shared_ptr<Clipboard> primary);

    std::expected<std::unique_ptr<FocusedProgram>, Error> focused_program() override;

    struct Connection;
    X11FocusTracker(std::shared_ptr<Connection> connection, std::shared_ptr<Clipboard> primary);

private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Clipboard> primary_;
};

}  // namespace quorvel::gtk
