#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "platform/linux/curl_library.h"
#include "update/http_client.h"

namespace quorvel::gtk {

struct X509Free {
    const CurlLibrary* library;
    void operator()(X509* certificate) const { library->x509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The updater's HTTP client on Linux, built on libcurl with OpenSSL, which
// it opens at run time (curl_library.h); the program itself runs it in its
// fetch process only.
//
// Fetches http and https addresses only (redirects included, at most five,
// never to another scheme). TLS peers are always verified against the
// system's CAs plus, when given, the certificates in `extra_ca_pem` (test
// builds point the updater at a loopback server signed by a test CA).
// Requests carry Host, the given Accept and `user_agent`, nothing else.
//
// A server that accepts no connection within a minute, or sends nothing
// for `stall_limit` (from the request's start or its last byte), fails the
// request: a stalled server must not hold an update check for ever. (The
// same bounds as the Windows HTTP stack's defaults.) A slow server that
// keeps sending is waited for up to the request's time limit.
//
// An https-only request fetches an https address and follows redirects
// to https addresses only.
//
// get() may be called from any thread, including from several at once:
// each call uses its own curl handle and the client is immutable.
class CurlHttpClient final : public HttpClient {
public:
    static constexpr std::chrono::seconds default_stall_limit{30};

    CurlHttpClient(std::string user_agent, std::string extra_ca_pem,
                   std::chrono::seconds stall_limit = default_stall_limit);

    std::expected<HttpResponse, Error> get(const Url& url, const HttpRequest& request) override;

private:
    const CurlLibrary* library_ = nullptr;
    std::string user_agent_;
    std::chrono::seconds stall_limit_;
    std::vector<X509Ptr> extra_cas_;
    // Set when libcurl could not be opened or extra_ca_pem could not be
    // read; every get() then fails with it (rather than silently trusting
    // fewer CAs than configured).
    std::optional<Error> extra_ca_error_;
};

}  // namespace quorvel::gtk
