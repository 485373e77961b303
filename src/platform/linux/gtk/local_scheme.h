#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/local_content.h"

namespace quorvel::gtk {

// The program's own origin, which serves the built-in content.
inline constexpr const char* local_scheme = "quorvel";

struct LocalPage {
    std::string_view bytes;
    std::string_view mime_type;
};

// The built-in content table: answers requests on the local scheme and
// hands the fallback page to the window. Must outlive the web context it is
// registered on.
class LocalContentServer {
public:
    // Requests are answered only for a web view that `serves` names (the
    // program's own use of its content); any other view's request fails,
    // so a page reaches none of it. Until this is set nothing is answered.
    void register_on(WebKitWebContext* context, std::function<bool(WebKitWebView*)> serves);

    // The content answering a request path (every path has an answer).
    std::expected<LocalPage, Error> page(std::string_view request_path);

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    void answer(WebKitURISchemeRequest* request);

    std::function<bool(WebKitWebView*)> serves_;
    std::optional<std::string> fallback_page_;  // decompressed on first use
};

}  // namespace quorvel::gtk
