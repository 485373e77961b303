#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace quorvel::gtk {

// XCB hands out replies and events from malloc.
struct FreeXcbReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using XcbOwned = std::unique_ptr<Reply, FreeXcbReply>;

// Waits for the reply; a request that failed gives none (its error is
// dropped: the caller only needs to know there is no answer).
template <class Reply, class Cookie>
XcbOwned<Reply> xcb_answer(xcb_connection_t* xcb, Cookie cookie,
                           Reply* (*get_reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    xcb_generic_error_t* error = nullptr;
    XcbOwned<Reply> reply(get_reply(xcb, cookie, &error));
    std::free(error);
    return reply;
}

}  // namespace quorvel::gtk
