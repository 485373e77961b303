#include "app/navigation_policy.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "app/page_windows.h"
#include "app/url.h"

namespace quorvel {
namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view address) {
    auto url = Url::parse(address);
    if (!url) return std::nullopt;
    return Origin{std::move(url->scheme), std::move(url->host), url->port};
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Documents the engine makes itself and shows in place; they reach neither
// the network's other sites nor the desktop.
bool is_engine_scheme(std::string_view scheme) {
    return scheme == "about" || scheme == "data" || scheme == "blob";
}

bool is_local(std::string_view address, std::string_view local) {
    if (local.empty()) return false;
    if (origin_of(local)) return same_origin(address, local);
    const std::string scheme = address_scheme(address);
    return !scheme.empty() && scheme == address_scheme(local);
}

}  // namespace

std::string address_scheme(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme(address.substr(0, colon));
    const bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                       std::ranges::all_of(scheme, [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                       });
    if (!valid) return {};
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

bool same_origin(std::string_view a, std::string_view b) {
    const auto first = origin_of(a);
    const auto second = origin_of(b);
    return first && second && *first == *second;
}

bool bridge_may_reach(std::string_view page_address, std::string_view reader_address) {
    return same_origin(page_address, reader_address);
}

NavigationAction decide_navigation(const Navigation& navigation, const NavigationOrigins& origins) {
    using enum NavigationAction;
    if (navigation.cause == NavigationCause::program) return load;
    if (is_local(navigation.address, origins.local)) return refuse;

    const std::string scheme = address_scheme(navigation.address);
    if (scheme == "mailto")
        return navigation.user_gesture && is_mail_address(navigation.address) ? hand_to_desktop : refuse;
    if (is_engine_scheme(scheme)) return load;
    if (!is_web_scheme(scheme) || !origin_of(navigation.address)) return refuse;

    if (same_origin(navigation.address, origins.reader)) return load;
    switch (navigation.cause) {
        case NavigationCause::redirect:
        case NavigationCause::script:
        case NavigationCause::program:
            return load;
        case NavigationCause::link: {
            // Away from the reader page already (a sign-in asking the user
            // something), the user's links belong to what is shown there.
            const bool away = origin_of(navigation.current) && !same_origin(navigation.current, origins.reader) &&
                              !is_local(navigation.current, origins.local);
            if (away) return load;
            return is_web_address(navigation.address) ? hand_to_desktop : refuse;
        }
    }
    return refuse;
}

NavigationAction decide_download(std::string_view address) {
    return is_web_address(address) ? NavigationAction::hand_to_desktop : NavigationAction::refuse;
}

}  // namespace quorvel
