#include "platform/windows/winhttp_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

struct InternetHandleClose {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetHandleClose>;

bool has_line_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// WinHTTP's codes are not in the system's message table; these are the
// ones a user's network (or a test) actually produces.
std::string winhttp_message(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return "the server did not answer in time (error 12002)";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved (error 12007)";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server (error 12029)";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed (error 12030)";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not valid HTTP (error 12152)";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "a redirect was refused or failed (error 12156)";
        case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was refused (error 12175)";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "the secure connection failed: the TLS handshake or the server's certificate was refused "
                   "(error 12157)";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address's scheme is not http or https (error 12006)";
        default: return system_message(code);
    }
}

// Wine's WinHTTP passes the socket's own WSAETIMEDOUT through where
// Windows reports ERROR_WINHTTP_TIMEOUT.
bool is_timeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == 10060 /* WSAETIMEDOUT */; }

std::unexpected<Error> fail_winhttp(const std::string& what, DWORD code) {
    return fail(what + winhttp_message(code));
}

// Why WinHTTP refused a server's certificate, from the flags of its
// secure-failure notice.
std::string certificate_problem(DWORD flags) {
    std::string out;
    const auto add = [&](DWORD flag, std::string_view text) {
        if ((flags & flag) == 0) return;
        out += out.empty() ? ": " : ", ";
        out += text;
    };
    add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "the certificate does not chain to a trusted root");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the certificate is for another name");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "the certificate has expired or is not valid yet");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the certificate was revoked");
    add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the certificate is invalid");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation could not be checked");
    add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the TLS handshake failed");
    return out;
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_length) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
        info_length < sizeof(DWORD))
        return;
    *reinterpret_cast<DWORD*>(context) = *static_cast<const DWORD*>(info);
}

std::expected<InternetHandle, DWORD> open_session(const std::wstring& user_agent) {
    // The system's proxy settings (Windows 8.1 on); older systems and Wine
    // may only know the WinHTTP-wide setting.
    HINTERNET session = WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        session = WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session == nullptr) return std::unexpected(GetLastError());
    return InternetHandle(session);
}

bool set_dword_option(HINTERNET handle, DWORD option, DWORD value) {
    return WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}

// Every Content-Length of the answer: empty when there is none.
std::expected<std::optional<std::size_t>, std::string> announced_length(HINTERNET request) {
    std::optional<std::size_t> announced;
    for (DWORD index = 0;;) {
        std::array<wchar_t, 64> text{};
        DWORD size = sizeof text;
        const DWORD asked = index;
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                                 &size, &index)) {
            const DWORD error = GetLastError();
            if (error == ERROR_WINHTTP_HEADER_NOT_FOUND) return announced;
            return std::unexpected("cannot read the Content-Length: " + winhttp_message(error));
        }
        const std::string value = to_utf8(std::wstring_view(text.data(), size / sizeof(wchar_t)));
        std::size_t length = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error == std::errc::result_out_of_range) {
            length = std::numeric_limits<std::size_t>::max();
        } else if (error != std::errc{} || end != value.data() + value.size()) {
            return std::unexpected("the response has a malformed Content-Length \"" + value + "\"");
        }
        if (announced && *announced != length)
            return std::unexpected(std::string("the response has two different Content-Length values"));
        announced = length;
        if (index == asked) return announced;  // the header's last occurrence
    }
}

// The clock of one get(): what is left of its time limit decides how long
// each of WinHTTP's waits may be. WinHTTP's limits are per wait (connect,
// send, each header block, each read), and closing a handle from another
// thread is documented only for asynchronous requests, so every wait of
// this synchronous client is given no more than the time left.
class RequestClock {
public:
    RequestClock(const std::optional<TimeLimit>& limit, std::size_t max_body, std::chrono::milliseconds stall)
        : limit_(limit), max_body_(max_body), stall_(stall) {}

    std::chrono::milliseconds allowed(std::size_t body_size) const {
        return limit_->for_size(std::min(body_size, max_body_));
    }

    bool passed(std::size_t body_size) const {
        return limit_ && std::chrono::steady_clock::now() - started_ >= allowed(body_size);
    }

    // Gives WinHTTP's next waits on `request` their limits; false when the
    // time is up already or WinHTTP refused (`error` says which). Each
    // connect and each read gets the stall limit or the time left, the
    // shorter; the answer's whole header block gets the time left (the stall
    // limit without a time limit), so a server that drips its headers is
    // ended by the time limit, one that sends none by the stall limit.
    bool bound_next_waits(HINTERNET request, std::size_t body_size, DWORD& error) {
        auto connect = WinHttpClient::connect_limit;
        auto stall = stall_;
        auto headers = stall_;
        std::chrono::milliseconds resolve{0};  // none, as WinHTTP has by default
        if (limit_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(allowed(body_size) -
                                                                           (std::chrono::steady_clock::now() - started_));
            if (left.count() <= 0) {
                error = ERROR_WINHTTP_TIMEOUT;
                return false;
            }
            connect = std::min(connect, left);
            stall = std::min(stall, left);
            headers = left;
            resolve = left;
        }
        const int wait = clamp_ms(stall);
        if (!WinHttpSetTimeouts(request, resolve.count() == 0 ? 0 : clamp_ms(resolve), clamp_ms(connect), wait, wait) ||
            // The answer's header block has a limit of its own (90 s by
            // default, and not every WinHTTP applies the receive limit
            // while waiting for it).
            !set_dword_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(clamp_ms(headers)))) {
            error = GetLastError();
            return false;
        }
        return true;
    }

    // Whether a wait that timed out ended at the time limit rather than at
    // the stall limit (WinHTTP counts in its own way: a little early counts).
    bool at_limit(std::size_t body_size) const {
        return limit_ && std::chrono::steady_clock::now() - started_ + std::chrono::milliseconds(100) >=
                             allowed(body_size);
    }

private:
    static int clamp_ms(std::chrono::milliseconds limit) {
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, INT_MAX));
    }

    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::optional<TimeLimit> limit_;
    std::size_t max_body_;
    std::chrono::milliseconds stall_;
};

bool is_redirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string authority(const Url& url) {
    const bool default_port = (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
    return url.host + (default_port ? "" : ":" + std::to_string(url.port));
}

// Where a Location header leads from `from`: an absolute http(s) address,
// one without its scheme, an absolute path or a path relative to the
// current one. The fragment, if any, is not sent.
std::expected<Url, Error> redirect_target(const Url& from, std::string location) {
    if (const auto hash = location.find('#'); hash != std::string::npos) location.erase(hash);
    if (location.find("://") != std::string::npos) return Url::parse(location);
    if (location.starts_with("//")) return Url::parse(from.scheme + ":" + location);
    const std::string origin = from.scheme + "://" + authority(from);
    if (location.starts_with("/")) return Url::parse(origin + location);
    if (location.starts_with("?")) return Url::parse(origin + from.path + location);
    const std::string directory = from.path.substr(0, from.path.rfind('/') + 1);
    return Url::parse(origin + directory + location);
}

std::expected<std::wstring, DWORD> header_text(HINTERNET request, DWORD query) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(error);
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::unexpected(GetLastError());
    text.resize(size / sizeof(wchar_t));
    return text;
}

// One request of a chain of redirects, up to the answer's headers.
struct Exchange {
    InternetHandle connection;
    InternetHandle request;
    DWORD certificate_flags = 0;  // from the secure-failure notice
};

}  // namespace

WinHttpClient::WinHttpClient(std::string user_agent, std::chrono::milliseconds stall_limit)
    : user_agent_(to_wide(user_agent)), stall_limit_(stall_limit), user_agent_has_line_break_(has_line_break(user_agent)) {}

std::expected<HttpResponse, Error> WinHttpClient::get(const Url& url, const HttpRequest& request) {
    const std::string what = "GET " + url.text + ": ";
    const std::string_view accept = request.accept;
    const std::size_t max_body = request.max_body;
    // A line break would smuggle extra headers into the request.
    if (has_line_break(accept)) return fail(what + "the Accept value contains a line break");
    if (user_agent_has_line_break_) return fail(what + "the User-Agent value contains a line break");
    if (url.scheme != "https" && url.scheme != "http") return fail(what + "only http and https are fetched");
    if (request.https_only && url.scheme != "https") return fail(what + "only an https address is fetched here");

    auto session = open_session(user_agent_);
    if (!session) return fail_winhttp(what + "WinHttpOpen failed: ", session.error());

    RequestClock clock(request.time_limit, max_body, stall_limit_);
    const auto time_up = [&](std::size_t body_size) {
        return fail(what + "the request took longer than its time limit of " +
                    describe_duration(clock.allowed(body_size)));
    };

    // Redirects are followed here rather than inside WinHTTP, so that each
    // one gets only the time left and its address is checked before it is
    // asked: never from https to plain http, and only to https where the
    // request is https-only. At most five, as on Linux.
    constexpr int max_redirects = 5;
    const std::wstring accept_header = L"Accept: " + to_wide(accept);
    Url current = url;
    Exchange exchange;
    DWORD status = 0;
    for (int redirects = 0;; ++redirects) {
        const std::string here = current.text == url.text ? what : what + "at " + current.text + ": ";
        std::string_view host = current.host;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        // The last hop's handles go first, the request before its connection.
        exchange.request.reset();
        exchange.connection.reset();
        exchange.certificate_flags = 0;
        exchange.connection.reset(WinHttpConnect(session->get(), to_wide(host).c_str(), current.port, 0));
        if (!exchange.connection) return fail_winhttp(here, GetLastError());

        const std::wstring object = to_wide(current.query.empty() ? current.path : current.path + "?" + current.query);
        // WINHTTP_DEFAULT_ACCEPT_TYPES adds no Accept header; ours goes in below.
        exchange.request.reset(WinHttpOpenRequest(exchange.connection.get(), L"GET", object.c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                  current.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
        HINTERNET handle = exchange.request.get();
        if (handle == nullptr) return fail_winhttp(here, GetLastError());

        // No cookie jar and no automatic logon: nothing but our own headers.
        if (!set_dword_option(handle, WINHTTP_OPTION_DISABLE_FEATURE,
                              WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION))
            return fail_winhttp(here + "cannot turn off cookies: ", GetLastError());
        if (!set_dword_option(handle, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER))
            return fail_winhttp(here + "cannot set the redirect policy: ", GetLastError());

        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&exchange.certificate_flags);
        WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        WinHttpSetStatusCallback(handle, &on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

        if (!WinHttpAddRequestHeaders(handle, accept_header.c_str(), static_cast<DWORD>(-1),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            return fail_winhttp(here + "cannot add the Accept header: ", GetLastError());

        DWORD error = 0;
        if (!clock.bound_next_waits(handle, 0, error)) {
            if (error == ERROR_WINHTTP_TIMEOUT) return time_up(0);
            return fail_winhttp(here + "cannot set time limits: ", error);
        }
        if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(handle, nullptr)) {
            error = GetLastError();
            if (error == ERROR_WINHTTP_SECURE_FAILURE && exchange.certificate_flags != 0)
                return fail(here + "the server's certificate was refused" +
                            certificate_problem(exchange.certificate_flags) + " (error 12175)");
            if (is_timeout(error)) {
                if (clock.at_limit(0)) return time_up(0);
                return fail(here + "the server sent nothing for " + std::to_string(stall_limit_.count()) +
                            " ms, or accepted no connection (error " + std::to_string(error) + ")");
            }
            return fail_winhttp(here, error);
        }

        DWORD status_size = sizeof status;
        if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
            return fail_winhttp(here + "no status in the answer: ", GetLastError());
        if (!is_redirect(status)) break;
        const auto location = header_text(handle, WINHTTP_QUERY_LOCATION);
        if (!location) break;  // a redirect to nowhere is the answer itself
        if (redirects == max_redirects) return fail(what + "more than " + std::to_string(max_redirects) + " redirects");
        auto target = redirect_target(current, to_utf8(*location));
        if (!target) return fail(here + "the redirect's address is unusable: " + target.error().message);
        if (current.scheme == "https" && target->scheme != "https")
            return fail(here + "a redirect from https to " + target->text + " was refused");
        if (request.https_only && target->scheme != "https")
            return fail(here + "a redirect to an address that is not https was refused: " + target->text);
        current = *std::move(target);
    }

    HINTERNET handle = exchange.request.get();
    const auto announced = announced_length(handle);
    if (!announced) return fail(what + announced.error());
    const std::string limit = std::to_string(max_body);
    if (*announced && **announced > max_body)
        return fail(what + "the response announces " + std::to_string(**announced) +
                    " bytes, more than the limit of " + limit + " bytes");

    std::string body;
    const auto known_size = [&] { return announced->value_or(body.size()); };
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        // A server that sends a byte now and then never trips the stall
        // limit; the clock between reads ends it.
        DWORD error = 0;
        if (clock.passed(known_size()) || !clock.bound_next_waits(handle, known_size(), error)) {
            if (error == 0 || error == ERROR_WINHTTP_TIMEOUT) return time_up(known_size());
            return fail_winhttp(what + "cannot set time limits: ", error);
        }
        // Only what has arrived is asked for: a read of more may wait for it
        // (Wine's does), past the clock's next look.
        DWORD available = 0;
        DWORD read = 0;
        if (!WinHttpQueryDataAvailable(handle, &available) ||
            (available > 0 &&
             !WinHttpReadData(handle, buffer.data(), std::min<DWORD>(available, static_cast<DWORD>(buffer.size())),
                              &read))) {
            error = GetLastError();
            if (is_timeout(error)) {
                if (clock.at_limit(known_size())) return time_up(known_size());
                return fail(what + "the server sent nothing for " + std::to_string(stall_limit_.count()) +
                            " ms (error " + std::to_string(error) + ")");
            }
            return fail_winhttp(what + "the body could not be read: ", error);
        }
        if (read == 0) break;
        if (read > max_body - body.size()) return fail(what + "the response body exceeds the limit of " + limit + " bytes");
        if (*announced && body.size() + read > **announced)
            return fail(what + "the response body is longer than its Content-Length of " +
                        std::to_string(**announced) + " bytes");
        try {
            if (body.empty() && *announced) body.reserve(**announced);
            body.append(buffer.data(), read);
        } catch (const std::bad_alloc&) {
            return fail(what + "out of memory while receiving the response body");
        }
    }
    if (*announced && body.size() < **announced)
        return fail(what + "the connection ended after " + std::to_string(body.size()) + " of the " +
                    std::to_string(**announced) + " bytes its Content-Length announced");
    return HttpResponse{static_cast<int>(status), std::move(body)};
}

}  // namespace quorvel::win
