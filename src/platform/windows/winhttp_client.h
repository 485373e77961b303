#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"
#include "update/http_client.h"

namespace quorvel::win {

// The updater's HTTP client on Windows, built on WinHTTP.
//
// Fetches http and https addresses. Up to five redirects are followed, by
// this client rather than by WinHTTP, never from https to http, and for an
// https-only request to https addresses only. TLS peers are checked against the
// system's certificate store only: there is no extra CA on Windows (a test
// machine trusts its test CA by putting it into the Root store). Requests
// carry the given Accept and `user_agent`; WinHTTP adds Host and
// "Connection: Keep-Alive", nothing else (no cookies, no credentials).
//
// A server that accepts no connection within a minute, takes longer than
// `stall_limit` to send the answer's headers, or then sends nothing of the
// body for `stall_limit`, fails the request - the Linux client's bounds.
// So does one that outlasts the request's time limit: each of WinHTTP's
// waits gets at most the time left, and the clock is read between reads.
//
// get() may be called from several threads at once: each call has its own
// WinHTTP session and the client is immutable.
class WinHttpClient final : public HttpClient {
public:
    static constexpr std::chrono::milliseconds default_stall_limit{30'000};
    static constexpr std::chrono::milliseconds connect_limit{60'000};

    explicit WinHttpClient(std::string user_agent, std::chrono::milliseconds stall_limit = default_stall_limit);

    std::expected<HttpResponse, Error> get(const Url& url, const HttpRequest& request) override;

private:
    std::wstring user_agent_;
    std::chrono::milliseconds stall_limit_;
    bool user_agent_has_line_break_ = false;
};

}  // namespace quorvel::win
