#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "app/url.h"

namespace quorvel {
namespace {

using nlohmann::json;

std::unexpected<Error> invalid(std::string_view why) {
    return fail("invalid update manifest: " + std::string(why));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`; nullopt when any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
    if (pos + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return days[month - 1];
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM), with the
// letters in either case. Second 60 is allowed for leap seconds.
bool is_rfc3339_date_time(std::string_view s) {
    const auto year = digits(s, 0, 4);
    const auto month = digits(s, 5, 2);
    const auto day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2);
    const auto minute = digits(s, 14, 2);
    const auto second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return false;
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
        s[16] != ':')
        return false;
    if (*month < 1 || *month > 12) return false;
    if (*day < 1 || *day > days_in_month(*year, *month)) return false;
    if (*hour > 23 || *minute > 59 || *second > 60) return false;

    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        const std::size_t first = ++pos;
        while (pos < s.size() && is_digit(s[pos])) ++pos;
        if (pos == first) return false;
    }
    if (pos >= s.size()) return false;
    if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
    if (s[pos] != '+' && s[pos] != '-') return false;
    const auto offset_hour = digits(s, pos + 1, 2);
    const auto offset_minute = digits(s, pos + 4, 2);
    if (!offset_hour || !offset_minute || s[pos + 3] != ':') return false;
    if (*offset_hour > 23 || *offset_minute > 59) return false;
    return pos + 6 == s.size();
}

// A member that must be a string when present. Null counts as present with
// the wrong type: the manifest is ours, and a stray null means a broken
// generator rather than an absent value.
std::expected<std::optional<std::string>, Error> optional_string(const json& object,
                                                                 std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_string()) return invalid("`" + std::string(key) + "` is not a string");
    return it->get_ref<const std::string&>();
}

std::expected<std::string, Error> package_url(std::string text) {
    if (auto url = Url::parse(text); !url) return invalid(url.error().message);
    return text;
}

std::string join_keys(std::span<const std::string_view> keys) {
    if (keys.empty()) return "no keys";
    std::string out;
    for (const auto key : keys) {
        if (!out.empty()) out += ", ";
        out += key;
    }
    return out;
}

// Fills url, signature and platform_key from the "platforms" object.
Outcome read_platform_entry(const json& platforms, std::span<const std::string_view> keys,
                            AvailableUpdate& update) {
    if (!platforms.is_object()) return invalid("`platforms` is not an object");
    for (const auto key : keys) {
        const auto it = platforms.find(key);
        if (it == platforms.end()) continue;
        const std::string where = "platform `" + std::string(key) + "`";
        if (!it->is_object()) return invalid(where + " is not an object");
        auto url = optional_string(*it, "url");
        if (!url) return std::unexpected(url.error());
        if (!*url) return invalid(where + " has no `url`");
        auto signature = optional_string(*it, "signature");
        if (!signature) return std::unexpected(signature.error());
        if (!*signature) return invalid(where + " has no `signature`");
        auto checked = package_url(std::move(**url));
        if (!checked) return std::unexpected(checked.error());
        update.url = std::move(*checked);
        update.signature = std::move(**signature);
        update.platform_key = std::string(key);
        return {};
    }
    return fail("no update for this platform (tried " + join_keys(keys) + ")");
}

// The single-package form: one url and signature at the top level.
Outcome read_single_package(const json& manifest, AvailableUpdate& update) {
    auto url = optional_string(manifest, "url");
    if (!url) return std::unexpected(url.error());
    if (!*url) return fail("the `url` field was not set on the updater response");
    auto signature = optional_string(manifest, "signature");
    if (!signature) return std::unexpected(signature.error());
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    auto checked = package_url(std::move(**url));
    if (!checked) return std::unexpected(checked.error());
    update.url = std::move(*checked);
    update.signature = std::move(**signature);
    update.platform_key.clear();
    return {};
}

}  // namespace

std::vector<std::string_view> platform_keys(InstallerKind kind) {
    switch (kind) {
        case InstallerKind::nsis: return {"windows-x86_64-nsis", "windows-x86_64"};
        case InstallerKind::msi: return {"windows-x86_64-msi", "windows-x86_64"};
        case InstallerKind::unknown: return {"windows-x86_64"};
        case InstallerKind::linux_executable: return {"linux-x86_64"};
    }
    return {};
}

std::expected<std::optional<AvailableUpdate>, Error> read_manifest(
    std::string_view json_text, const SemVer& running_version,
    std::span<const std::string_view> keys) {
    const json manifest = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_discarded()) return invalid("not valid JSON");
    if (!manifest.is_object()) return invalid("the top level is not an object");

    auto version_text = optional_string(manifest, "version");
    if (!version_text) return std::unexpected(version_text.error());
    if (!*version_text) {
        version_text = optional_string(manifest, "name");
        if (!version_text) return std::unexpected(version_text.error());
        if (!*version_text) return invalid("no `version`");
    }
    std::string_view trimmed = **version_text;
    while (!trimmed.empty() && trimmed.front() == 'v') trimmed.remove_prefix(1);
    auto version = SemVer::parse(trimmed);
    if (!version) return invalid(version.error().message);

    auto notes = optional_string(manifest, "notes");
    if (!notes) return std::unexpected(notes.error());
    auto pub_date = optional_string(manifest, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    if (*pub_date && !is_rfc3339_date_time(**pub_date))
        return invalid("`pub_date` is not an RFC 3339 date-time: \"" + **pub_date + "\"");

    // An offer that is not newer is no update, whatever its packages look like.
    if (!(*version > running_version)) return std::nullopt;

    AvailableUpdate update;
    update.version_text = version->to_string();
    update.version = std::move(*version);
    update.notes = std::move(*notes);
    update.pub_date = std::move(*pub_date);

    const auto platforms = manifest.find("platforms");
    const Outcome filled = platforms != manifest.end()
                               ? read_platform_entry(*platforms, keys, update)
                               : read_single_package(manifest, update);
    if (!filled) return std::unexpected(filled.error());
    return update;
}

}  // namespace quorvel
