#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/url.h"

namespace quorvel {

struct HttpResponse {
    int status = 0;
    std::string body;
};

// How long a whole request may take, from its start to its last body byte,
// redirects included: `floor`, or, when longer, the time its body takes to
// arrive at `bytes_per_second`. The body's size is its Content-Length when
// the server announced one, else what has arrived so far; either way no more
// than the request's body limit, so the time allowed always has an end.
struct TimeLimit {
    std::chrono::milliseconds floor{0};
    std::uint64_t bytes_per_second = 0;  // 0: the floor, whatever the size

    std::chrono::milliseconds for_size(std::uint64_t body_bytes) const {
        if (bytes_per_second == 0) return floor;
        // Whole milliseconds, rounded up; sizes past a petabyte are all alike.
        const std::uint64_t bytes = std::min(body_bytes, std::uint64_t{1} << 50);
        const std::uint64_t scaled = (bytes * 1000 + bytes_per_second - 1) / bytes_per_second;
        return std::max(floor, std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(scaled)));
    }
};

struct HttpRequest {
    std::string_view accept;
    // A body longer than this, or longer than the Content-Length the server
    // announced, fails the request.
    std::size_t max_body = 0;
    // None: only the client's own silence check ends a slow request.
    std::optional<TimeLimit> time_limit;
    // The address and every redirect must be https.
    bool https_only = false;
};

// A blocking HTTP(S) GET, as the updater needs it. Sends exactly the given
// Accept header and a User-Agent naming the updater; nothing else. A server
// that sends nothing for a while fails the request (each client says how
// long), and so does one that keeps sending but outlasts the time limit.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::expected<HttpResponse, Error> get(const Url& url, const HttpRequest& request) = 0;
};

// For messages: "90 s", "1.5 s", "0.25 s".
inline std::string describe_duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (const auto rest = ms % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

}  // namespace quorvel
