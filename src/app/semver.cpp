#include "app/semver.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace quorvel {
namespace {

// Locale-free on purpose: <cctype> depends on the C locale and is undefined
// for negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

// Parsed identifiers are never empty; the check keeps hand-built values safe.
bool is_numeric(std::string_view s) { return !s.empty() && all_digits(s); }

std::unexpected<Error> invalid(std::string_view text, std::string_view why) {
    std::string message = "invalid version \"";
    message += text;
    message += "\": ";
    message += why;
    return fail(std::move(message));
}

std::expected<std::uint64_t, std::string_view> parse_number(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string_view{"empty number"});
    if (!all_digits(s)) return std::unexpected(std::string_view{"number has a non-digit"});
    if (s.size() > 1 && s.front() == '0') {
        return std::unexpected(std::string_view{"number has a leading zero"});
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::unexpected(std::string_view{"number too large"});
        value = value * 10 + digit;
    }
    return value;
}

// Splits on '.' and checks every identifier. Pre-release numbers may not
// carry leading zeros; build metadata may.
std::expected<std::vector<std::string>, std::string_view> parse_identifiers(
    std::string_view s, bool numbers_may_have_leading_zeros) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t dot = s.find('.');
        const std::string_view id = s.substr(0, dot);
        if (id.empty()) return std::unexpected(std::string_view{"empty identifier"});
        if (!std::ranges::all_of(id, is_identifier_char)) {
            return std::unexpected(std::string_view{"identifier has a character other than [0-9A-Za-z-]"});
        }
        if (!numbers_may_have_leading_zeros && id.size() > 1 && id.front() == '0' && all_digits(id)) {
            return std::unexpected(std::string_view{"numeric identifier has a leading zero"});
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

// Numeric identifiers are compared by value without converting them, so a
// pre-release number of any length orders correctly. Build metadata may
// carry leading zeros: equal values then order by the raw text ("1" before
// "01") so that only identical identifiers compare equal.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = is_numeric(a);
    const bool b_num = is_numeric(b);
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a_num) return a.compare(b) <=> 0;

    const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (auto c = a_value.size() <=> b_value.size(); c != 0) return c;
    if (auto c = a_value.compare(b_value) <=> 0; c != 0) return c;
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

void append_joined(std::string& out, char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += '.';
        out += ids[i];
    }
}

}  // namespace

std::expected<SemVer, Error> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view rest = text;

    // Build metadata may itself contain '-', so it is split off first; the
    // core never contains '-', so the first one starts the pre-release.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), true);
        if (!build) return invalid(text, build.error());
        v.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = parse_identifiers(rest.substr(dash + 1), false);
        if (!pre) return invalid(text, pre.error());
        v.pre_release = std::move(*pre);
        rest = rest.substr(0, dash);
    }

    std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return invalid(text, "expected MAJOR.MINOR.PATCH");
        }
        auto number = parse_number(rest.substr(0, dot));
        if (!number) return invalid(text, number.error());
        *parts[i] = *number;
        if (i < 2) rest.remove_prefix(dot + 1);
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string out = std::to_string(major);
    out += '.';
    out += std::to_string(minor);
    out += '.';
    out += std::to_string(patch);
    append_joined(out, '-', pre_release);
    append_joined(out, '+', build);
    return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;

    // A release ranks above any of its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;

    // Absent build metadata is the empty list, which ranks below any other.
    return compare_identifiers(a.build, b.build);
}

bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace quorvel
