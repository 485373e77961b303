#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/url.h"

namespace quorvel {

struct HttpResponse {
    int status = 0;
    std::string body;
};

// A blocking HTTP(S) GET, as the updater needs it. Sends exactly the given
// Accept header and a User-Agent naming the updater; nothing else. No time
// limit. A body longer than `max_body` bytes, or longer than the
// Content-Length the server announced, fails the request.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::expected<HttpResponse, Error> get(const Url& url, std::string_view accept,
                                                   std::size_t max_body) = 0;
};

}  // namespace quorvel
