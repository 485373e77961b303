#include "app/page_windows.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvel {

bool is_web_address(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(address.substr(0, colon));
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view rest = address.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    // No spaces or controls: the address goes to another program whole.
    return std::ranges::none_of(address, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool is_mail_address(std::string_view address) {
    if (address.size() <= 7) return false;
    std::string scheme(address.substr(0, 7));
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "mailto:" &&
           std::ranges::none_of(address, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

NewWindowOrigin new_window_origin(bool user_initiated, std::string_view window_name, bool asks_for_place_or_size) {
    const bool named = !window_name.empty() && window_name != "_blank";
    if (!user_initiated || named || asks_for_place_or_size) return NewWindowOrigin::script;
    return NewWindowOrigin::link_click;
}

NewWindowAction decide_new_window(NewWindowOrigin origin, std::string_view address) {
    switch (origin) {
        case NewWindowOrigin::script:
            if (address.empty() || address == "about:blank" || is_web_address(address))
                return NewWindowAction::open_page_window;
            return NewWindowAction::refuse;
        case NewWindowOrigin::link_click:
            if (is_web_address(address) || is_mail_address(address)) return NewWindowAction::hand_to_desktop;
            return NewWindowAction::refuse;
    }
    return NewWindowAction::refuse;
}

}  // namespace quorvel
