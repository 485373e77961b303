#include "platform/windows/winhttp_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <charconv>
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

}  // namespace

WinHttpClient::WinHttpClient(std::string user_agent, std::chrono::milliseconds stall_limit)
    : user_agent_(to_wide(user_agent)), stall_limit_(stall_limit), user_agent_has_line_break_(has_line_break(user_agent)) {}

std::expected<HttpResponse, Error> WinHttpClient::get(const Url& url, std::string_view accept, std::size_t max_body) {
    const std::string what = "GET " + url.text + ": ";
    // A line break would smuggle extra headers into the request.
    if (has_line_break(accept)) return fail(what + "the Accept value contains a line break");
    if (user_agent_has_line_break_) return fail(what + "the User-Agent value contains a line break");
    if (url.scheme != "https" && url.scheme != "http") return fail(what + "only http and https are fetched");

    auto session = open_session(user_agent_);
    if (!session) return fail_winhttp(what + "WinHttpOpen failed: ", session.error());

    const auto clamp_ms = [](std::chrono::milliseconds limit) {
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, INT_MAX));
    };
    const int stall = clamp_ms(stall_limit_);
    // No limit on resolving names, as WinHTTP has by default.
    if (!WinHttpSetTimeouts(session->get(), 0, clamp_ms(connect_limit), stall, stall))
        return fail_winhttp(what + "cannot set time limits: ", GetLastError());

    std::string_view host = url.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    InternetHandle connection(WinHttpConnect(session->get(), to_wide(host).c_str(), url.port, 0));
    if (!connection) return fail_winhttp(what + "", GetLastError());

    const std::wstring object = to_wide(url.query.empty() ? url.path : url.path + "?" + url.query);
    // WINHTTP_DEFAULT_ACCEPT_TYPES adds no Accept header; ours goes in below.
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail_winhttp(what + "", GetLastError());

    // No cookie jar and no automatic logon: nothing but our own headers.
    if (!set_dword_option(request.get(), WINHTTP_OPTION_DISABLE_FEATURE,
                          WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION))
        return fail_winhttp(what + "cannot turn off cookies: ", GetLastError());
    // WinHTTP's default, stated so no system-wide setting changes it.
    if (!set_dword_option(request.get(), WINHTTP_OPTION_REDIRECT_POLICY,
                          WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP))
        return fail_winhttp(what + "cannot set the redirect policy: ", GetLastError());

    // The answer's header block has a limit of its own (90 s by default, and
    // not every WinHTTP applies the receive limit while waiting for it).
    if (!set_dword_option(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(stall)))
        return fail_winhttp(what + "cannot set the time limit for the answer: ", GetLastError());

    DWORD certificate_flags = 0;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&certificate_flags);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(request.get(), &on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    const std::wstring accept_header = L"Accept: " + to_wide(accept);
    if (!WinHttpAddRequestHeaders(request.get(), accept_header.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return fail_winhttp(what + "cannot add the Accept header: ", GetLastError());

    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_SECURE_FAILURE && certificate_flags != 0)
            return fail(what + "the server's certificate was refused" + certificate_problem(certificate_flags) +
                        " (error 12175)");
        if (is_timeout(error))
            return fail(what + "the server sent nothing for " + std::to_string(stall_limit_.count()) +
                        " ms, or accepted no connection (error " + std::to_string(error) + ")");
        return fail_winhttp(what, error);
    }

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
        return fail_winhttp(what + "no status in the answer: ", GetLastError());

    const auto announced = announced_length(request.get());
    if (!announced) return fail(what + announced.error());
    const std::string limit = std::to_string(max_body);
    if (*announced && **announced > max_body)
        return fail(what + "the response announces " + std::to_string(**announced) +
                    " bytes, more than the limit of " + limit + " bytes");

    std::string body;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
            const DWORD error = GetLastError();
            if (is_timeout(error))
                return fail(what + "the server sent nothing for " + std::to_string(stall_limit_.count()) +
                            " ms (error " + std::to_string(error) + ")");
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
