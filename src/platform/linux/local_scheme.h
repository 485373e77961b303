#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace quorvel::gtk {

// The program's own origin, which serves the built-in fallback page.
inline constexpr const char* local_scheme = "quorvel";
inline constexpr const char* fallback_page_uri = "quorvel://localhost/";

// Answers requests on the local scheme from the built-in content table.
// Must outlive the web context it is registered on.
class LocalContentServer {
public:
    void register_on(WebKitWebContext* context);

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    void answer(WebKitURISchemeRequest* request);

    std::optional<std::string> fallback_page_;  // decompressed on first use
};

}  // namespace quorvel::gtk
