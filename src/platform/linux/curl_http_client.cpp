#include "platform/linux/curl_http_client.h"

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

namespace quorvel::gtk {
namespace {

struct CurlEasyCleanup {
    const CurlLibrary* library;
    void operator()(CURL* handle) const { library->easy_cleanup(handle); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlSlistFree {
    const CurlLibrary* library;
    void operator()(curl_slist* list) const { library->slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

struct BioFree {
    const CurlLibrary* library;
    void operator()(BIO* bio) const { library->bio_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// libcurl wants one process-wide initialisation before any handle exists.
CURLcode curl_ready(const CurlLibrary& library) {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [&library] { result = library.global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

std::string openssl_reason(const CurlLibrary& library, unsigned long code) {
    char text[256] = {};
    library.err_error_string_n(code, text, sizeof text);
    return text;
}

std::expected<std::vector<X509Ptr>, Error> read_certificates(const CurlLibrary& library, std::string_view pem) {
    std::vector<X509Ptr> certificates;
    if (pem.empty()) return certificates;
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return fail("extra CA certificate: PEM text too large");
    BioPtr bio(library.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BioFree{&library});
    if (!bio) return fail("extra CA certificate: out of memory");

    library.err_clear_error();
    while (X509* certificate = library.pem_read_bio_x509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate, X509Free{&library});
    }
    // Running out of PEM blocks ends the loop with "no start line"; any other
    // error means a block that looked like a certificate did not parse.
    const unsigned long last = library.err_peek_last_error();
    const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    library.err_clear_error();
    if (!clean_end) {
        return fail("extra CA certificate " + std::to_string(certificates.size() + 1) +
                    " is unreadable: " + openssl_reason(library, last));
    }
    if (certificates.empty()) return fail("extra CA certificate: no PEM certificate in the text given");
    return certificates;
}

bool has_line_break(std::string_view text) {
    // The explicit length 3 keeps the null byte in the set. It is refused too because get() passes
    // the text on as a C string, which would end there unnoticed.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// What one get() shares with libcurl's callbacks.
struct Transfer {
    const CurlLibrary* library = nullptr;
    std::size_t max_body = 0;
    const std::vector<X509Ptr>* extra_cas = nullptr;
    std::string body;
    // Content-Length of the response now arriving; each redirect or interim
    // response starts afresh.
    std::optional<std::size_t> announced;
    // Why a callback stopped the transfer; clearer than curl's own message.
    std::string failure;
    // When the server last sent anything (a header line or body bytes).
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    std::chrono::seconds stall_limit{0};
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::optional<TimeLimit> time_limit;

    // The time the request may take, by what is known of the body's size.
    std::chrono::milliseconds allowed() const {
        const std::size_t size = std::min(announced.value_or(body.size()), max_body);
        return time_limit->for_size(size);
    }
};

std::string time_limit_failure(std::chrono::milliseconds allowed) {
    return "the request took longer than its time limit of " + describe_duration(allowed);
}

// libcurl calls this about once a second, and whenever data moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (transfer.time_limit && now - transfer.started >= transfer.allowed()) {
        transfer.failure = time_limit_failure(transfer.allowed());
        return 1;
    }
    if (now - transfer.last_activity < transfer.stall_limit) return 0;
    transfer.failure = "the server sent nothing for " + std::to_string(transfer.stall_limit.count()) + " s";
    return 1;
}

// libcurl passes one header line per call, without a terminating null byte. Returning anything but
// the full length stops the transfer, so lines of no interest must return it too.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_activity = std::chrono::steady_clock::now();
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (starts_with_ignoring_case(line, "HTTP/")) {
        transfer.announced.reset();
        return length;
    }
    constexpr std::string_view name = "content-length:";
    if (starts_with_ignoring_case(line, name)) {
        const std::string_view value = trim(line.substr(name.size()));
        std::size_t announced = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
        // A number too big for size_t is still well formed, so it is kept as the largest value and
        // left to the limit check in on_body.
        if (error == std::errc::result_out_of_range) {
            announced = std::numeric_limits<std::size_t>::max();
        } else if (error != std::errc{} || end != value.data() + value.size()) {
            // libcurl reads "4k" as 4 and would hand back a cut body as the
            // whole; with its framing broken the response cannot be trusted.
            transfer.failure = "the response has a malformed Content-Length \"" + std::string(value) + "\"";
            return 0;  // stops the transfer
        }
        // The same value sent twice is accepted: 120 and 120 pass, 120 and 121 do not.
        if (transfer.announced && *transfer.announced != announced) {
            // libcurl would go by the last one.
            transfer.failure = "the response has two different Content-Length values";
            return 0;
        }
        transfer.announced = announced;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_activity = std::chrono::steady_clock::now();
    const std::size_t length = size * count;
    const std::string limit = std::to_string(transfer.max_body);
    // Checked when body bytes arrive and not in on_header, so a response whose body is not
    // delivered here, such as a redirect being followed, is not refused for its length.
    if (transfer.announced && *transfer.announced > transfer.max_body) {
        transfer.failure = "the response announces " + std::to_string(*transfer.announced) +
                           " bytes, more than the limit of " + limit + " bytes";
        return CURL_WRITEFUNC_ERROR;
    }
    // The body held never exceeds max_body, so the subtraction cannot wrap, as a sum with length
    // could. With a limit of 1000 and 900 bytes held, 100 more pass and 101 fail.
    if (length > transfer.max_body - transfer.body.size()) {
        transfer.failure = "the response body exceeds the limit of " + limit + " bytes";
        return CURL_WRITEFUNC_ERROR;
    }
    // get() does not turn on libcurl's content decoding, so the bytes counted here are the ones
    // Content-Length describes. With CURLOPT_ACCEPT_ENCODING set, a compressed response could
    // unpack to more than was announced and fail here.
    if (transfer.announced && transfer.body.size() + length > *transfer.announced) {
        transfer.failure = "the response body is longer than its Content-Length of " +
                           std::to_string(*transfer.announced) + " bytes";
        return CURL_WRITEFUNC_ERROR;
    }
    // Running out of memory becomes a curl error, because an exception must not unwind through
    // libcurl's C frames.
    try {
        if (transfer.body.empty() && transfer.announced) transfer.body.reserve(*transfer.announced);
        transfer.body.append(data, length);
    } catch (const std::bad_alloc&) {
        transfer.failure = "out of memory while receiving the response body";
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// Runs for each new TLS connection after libcurl has loaded the system CAs
// into the context's store, so the extra CAs are trusted alongside them.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const CurlLibrary& library = *transfer.library;
    X509_STORE* store = library.ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    for (const X509Ptr& certificate : *transfer.extra_cas) {
        if (store == nullptr || library.x509_store_add_cert(store, certificate.get()) != 1) {
            transfer.failure = "could not add the extra CA certificate to the TLS trust store: " +
                               openssl_reason(library, library.err_peek_last_error());
            library.err_clear_error();
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    return CURLE_OK;
}

}  // namespace

CurlHttpClient::CurlHttpClient(std::string user_agent, std::string extra_ca_pem, std::chrono::seconds stall_limit)
    : user_agent_(std::move(user_agent)), stall_limit_(stall_limit) {
    auto library = curl_library();
    if (!library) {
        extra_ca_error_ = std::move(library.error());
        return;
    }
    library_ = *library;
    auto certificates = read_certificates(*library_, extra_ca_pem);
    if (certificates) {
        extra_cas_ = std::move(*certificates);
    } else {
        extra_ca_error_ = std::move(certificates.error());
    }
}

std::expected<HttpResponse, Error> CurlHttpClient::get(const Url& url, const HttpRequest& request) {
    const std::string_view accept = request.accept;
    const std::string what = "GET " + url.text + ": ";
    if (request.https_only && url.scheme != "https") return fail(what + "only an https address is fetched here");
    if (extra_ca_error_) return fail(what + extra_ca_error_->message);
    // A line break would smuggle extra headers into the request.
    if (has_line_break(accept)) return fail(what + "the Accept value contains a line break");
    if (has_line_break(user_agent_)) return fail(what + "the User-Agent value contains a line break");
    const CurlLibrary& library = *library_;
    if (const CURLcode ready = curl_ready(library); ready != CURLE_OK) {
        return fail(what + "libcurl did not initialise: " + library.easy_strerror(ready));
    }

    CurlEasyPtr handle(library.easy_init(), CurlEasyCleanup{&library});
    if (!handle) return fail(what + "libcurl could not make a handle");

    // Replacing Accept also drops libcurl's default "Accept: */*"; an empty
    // value sends no Accept at all.
    CurlSlistPtr headers(library.slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()),
                         CurlSlistFree{&library});
    if (!headers) return fail(what + "out of memory");

    Transfer transfer;
    transfer.library = &library;
    transfer.max_body = request.max_body;
    transfer.extra_cas = &extra_cas_;
    transfer.time_limit = request.time_limit;
    char curl_message[CURL_ERROR_SIZE] = {};

    CURLcode setup = CURLE_OK;
    CURLoption failed_option = CURLOPT_URL;
    const auto set = [&](CURLoption option, auto value) {
        if (setup != CURLE_OK) return;
        setup = library.easy_setopt(handle.get(), option, value);
        if (setup != CURLE_OK) failed_option = option;
    };
    set(CURLOPT_URL, url.text.c_str());
    const char* const protocols = request.https_only ? "https" : "http,https";
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_USERAGENT, user_agent_.c_str());
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The extra CAs go into each connection's own store; a cached store
    // shared between connections must never pick them up.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_CONNECTTIMEOUT, 60L);
    if (request.time_limit) {
        // The progress callback applies the limit as the size becomes known;
        // libcurl's own limit, at the longest the body could make it, holds
        // even where that callback is not reached.
        const auto longest = request.time_limit->for_size(request.max_body);
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::chrono::milliseconds::rep>(longest.count(), LONG_MAX)));
    }
    transfer.stall_limit = stall_limit_;
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    // Called off the main thread: no signals, no SIGPIPE.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, curl_message);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (!extra_cas_.empty()) {
        // Fails with CURLE_NOT_BUILT_IN unless libcurl uses OpenSSL.
        set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
    }
    if (setup != CURLE_OK) {
        return fail(what + "libcurl refused option " + std::to_string(static_cast<int>(failed_option)) + ": " +
                    library.easy_strerror(setup));
    }

    const CURLcode result = library.easy_perform(handle.get());
    if (result != CURLE_OK) {
        if (!transfer.failure.empty()) return fail(what + transfer.failure);
        if (result == CURLE_OPERATION_TIMEDOUT && transfer.time_limit &&
            std::chrono::steady_clock::now() - transfer.started >= transfer.allowed())
            return fail(what + time_limit_failure(transfer.allowed()));
        // The address itself was https, so only a redirect can have led here.
        if (result == CURLE_UNSUPPORTED_PROTOCOL && request.https_only)
            return fail(what + "a redirect to an address that is not https was refused (" +
                        library.easy_strerror(result) + ")");
        std::string message = what + library.easy_strerror(result);
        if (curl_message[0] != '\0') message += std::string(" (") + curl_message + ")";
        return fail(std::move(message));
    }

    long status = 0;
    library.easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), std::move(transfer.body)};
}

}  // namespace quorvel::gtk
