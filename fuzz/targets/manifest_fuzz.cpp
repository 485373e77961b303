// The update manifest reader, fed whatever the update endpoint might serve.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/semver.h"
#include "app/url.h"
#include "check.h"
#include "update/manifest.h"

namespace {

const quorvel::SemVer& running_version() {
    static const quorvel::SemVer version{0, 1, 1, {}, {}};
    return version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const auto kind : {quorvel::InstallerKind::nsis, quorvel::InstallerKind::linux_executable}) {
        const auto keys = quorvel::platform_keys(kind);
        const auto result = quorvel::read_manifest(text, running_version(), keys);
        if (!result || !*result) continue;
        const quorvel::AvailableUpdate& update = **result;
        fuzz_check(update.version > running_version(), "an update is newer than the running version");
        const auto reparsed = quorvel::SemVer::parse(update.version_text);
        fuzz_check(reparsed && *reparsed == update.version, "the version text reads back as the version");
        fuzz_check(quorvel::Url::parse(update.url).has_value(), "the package address is usable");
        bool known_key = update.platform_key.empty();
        for (const auto key : keys) known_key = known_key || key == update.platform_key;
        fuzz_check(known_key, "the entry comes from one of the keys asked for");
    }

    // The two small readers the manifest leans on, given the raw text too.
    if (const auto url = quorvel::Url::parse(text)) {
        fuzz_check(url->scheme == "http" || url->scheme == "https", "only http and https");
        fuzz_check(!url->host.empty() && url->port != 0, "a host and a port");
        fuzz_check(url->path.starts_with('/'), "the path starts with a slash");
        if (url->host.starts_with('[')) {
            const std::string_view literal = std::string_view(url->host).substr(1, url->host.size() - 2);
            fuzz_check(url->host.ends_with(']') && literal.find(':') != std::string_view::npos &&
                           literal.find_first_not_of("0123456789abcdef:.") == std::string_view::npos,
                       "an IPv6 literal holds hex digits, colons and dots, and at least one colon");
        }
    }
    if (const auto version = quorvel::SemVer::parse(text)) {
        const auto again = quorvel::SemVer::parse(version->to_string());
        fuzz_check(again && *again == *version, "a version's standard form reads back as itself");
        fuzz_check((*again <=> *version) == 0, "equal versions order as equal");
    }
    return 0;
}
