#include "app/url.h"

#include <algorithm>
#include <cctype>

namespace quorvel {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_host_char(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}

// The text between the brackets: hex groups, colons and a dotted IPv4 tail
// at most. The exact grouping is left to the resolver; this keeps out what
// could never be an address ("[]", "[e-]").
bool is_ipv6_literal(std::string_view inside) {
    return inside.find(':') != std::string_view::npos &&
           std::ranges::all_of(inside, [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

}  // namespace

std::expected<Url, Error> Url::parse(std::string_view text) {
    const auto bad = [&](std::string_view why) {
        return fail("not a usable address '" + std::string(text) + "': " + std::string(why));
    };
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) return bad("contains a space, control or non-ASCII character");
    }
    Url url;
    url.text = std::string(text);

    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return bad("no scheme");
    url.scheme = lower(text.substr(0, scheme_end));
    if (url.scheme != "http" && url.scheme != "https") return bad("scheme is not http or https");
    std::string_view rest = text.substr(scheme_end + 3);

    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("unterminated IPv6 literal");
        host = authority.substr(0, close + 1);
        if (!is_ipv6_literal(host.substr(1, close - 1))) return bad("bad IPv6 literal");
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("junk after IPv6 literal");
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!std::ranges::all_of(host, is_host_char)) return bad("bad host");
    } else if (!std::ranges::all_of(host, is_host_char)) {
        return bad("bad host");
    }
    if (host.empty()) return bad("no host");
    url.host = lower(host);

    url.port = url.scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        if (port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); }))
            return bad("bad port");
        const unsigned long value = std::stoul(std::string(port));
        if (value == 0 || value > 65535) return bad("port out of range");
        url.port = static_cast<std::uint16_t>(value);
    }

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    url.path = rest.empty() ? "/" : std::string(rest);
    return url;
}

}  // namespace quorvel
