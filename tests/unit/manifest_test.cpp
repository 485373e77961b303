/*
 * Pins down how an update manifest becomes an offer. read_manifest takes the JSON text, the
 * running version and a list of platform keys, and gives back an error, a success without an
 * update, or an AvailableUpdate. The tests check these layers in that order, since the inner
 * optional may be read only once the call is known to have succeeded. The large tables share a
 * fixed running version and the keys of the nsis installer, while a separate test swaps the key
 * list to show that the caller chooses the entry.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

// The version that offers are measured against. Raising it changes which rows of the tables count
// as newer, so the two must move together.
SemVer running() { return SemVer::parse("0.1.1").value(); }

// Holds windows-x86_64-nsis and then windows-x86_64. The order is the order of preference, and
// error messages list the keys in the same order.
const std::vector<std::string_view> nsis_keys = platform_keys(InstallerKind::nsis);

TEST(PlatformKeys, NarrowestKeyFirst) {
    using Keys = std::vector<std::string_view>;
    // The order matters as much as the content: the installer-specific key must come before the
    // generic one, or an nsis build would pick up the generic package when both are offered. An
    // unknown installer gets the generic key alone.
    EXPECT_EQ(platform_keys(InstallerKind::nsis), (Keys{"windows-x86_64-nsis", "windows-x86_64"}));
    EXPECT_EQ(platform_keys(InstallerKind::msi), (Keys{"windows-x86_64-msi", "windows-x86_64"}));
    EXPECT_EQ(platform_keys(InstallerKind::unknown), (Keys{"windows-x86_64"}));
    EXPECT_EQ(platform_keys(InstallerKind::linux_executable), (Keys{"linux-x86_64"}));
}

// The fields an offer must carry. platform_key stays empty when the package comes from the
// top-level url and signature instead of a platforms entry.
struct Offered {
    std::string_view version_text;
    std::string_view url;
    std::string_view signature;
    std::string_view platform_key;
};

TEST(ReadManifest, OffersOnlyNewerVersionsAndPicksTheEntryForThisBuild) {
    struct Case {
        std::string_view name;
        std::string_view json;
        std::optional<Offered> offered;  // nullopt: no update
    };
    // The version decides first: 0.1.0 and 0.1.1 end in no update even if platforms is 42 or lacks
    // an entry for this build. The package is looked up only for something newer, and a platforms
    // object then takes the place of the top-level url and signature, which may even be 5 and
    // false. Build metadata counts here, so 0.1.1+b is newer than 0.1.1, although Semantic
    // Versioning gives the two equal precedence.
    const Case cases[] = {
        {"same version, no entry for this build: not even looked at",
         R"({"version":"0.1.1","platforms":{"linux-x86_64":{"url":"https://u.test/l","signature":"s"}}})",
         std::nullopt},
        {"older version with unusable platforms",
         R"({"version":"0.1.0","platforms":42})", std::nullopt},
        {"pre-release of the running version is older",
         R"({"version":"0.1.1-beta.1","url":"https://u.test/p","signature":"s"})", std::nullopt},
        {"version wins over name",
         R"({"version":"0.1.0","name":"9.9.9","url":"https://u.test/p","signature":"s"})",
         std::nullopt},
        {"installer-kind entry preferred to the generic one",
         R"({"version":"v0.1.2","platforms":{
              "windows-x86_64":{"url":"https://u.test/generic.zip","signature":"g"},
              "windows-x86_64-nsis":{"url":"https://u.test/setup.exe","signature":"n"}}})",
         Offered{"0.1.2", "https://u.test/setup.exe", "n", "windows-x86_64-nsis"}},
        {"generic entry used when alone",
         R"({"version":"0.1.2","platforms":{"windows-x86_64":{"url":"https://u.test/generic.zip","signature":"g"}}})",
         Offered{"0.1.2", "https://u.test/generic.zip", "g", "windows-x86_64"}},
        {"numeric not textual ordering",
         R"({"version":"0.1.10","url":"https://u.test/p","signature":"s"})",
         Offered{"0.1.10", "https://u.test/p", "s", ""}},
        {"build metadata breaks a tie",
         R"({"version":"0.1.1+b","url":"https://u.test/p","signature":"s"})",
         Offered{"0.1.1+b", "https://u.test/p", "s", ""}},
        {"spelt as name",
         R"({"name":"0.2.0","url":"http://127.0.0.1:8080/p","signature":"s"})",
         Offered{"0.2.0", "http://127.0.0.1:8080/p", "s", ""}},
        {"any number of leading v",
         R"({"version":"vv0.2.0","url":"https://u.test/p","signature":"s"})",
         Offered{"0.2.0", "https://u.test/p", "s", ""}},
        {"unknown members ignored",
         R"({"version":"0.2.0","url":"https://u.test/p","signature":"s","extra":[1,{}],"channel":null,
             "platforms_old":7})",
         Offered{"0.2.0", "https://u.test/p", "s", ""}},
        {"top-level url and signature unused beside platforms",
         R"({"version":"0.2.0","url":5,"signature":false,
             "platforms":{"windows-x86_64":{"url":"https://u.test/w","signature":"w"}}})",
         Offered{"0.2.0", "https://u.test/w", "w", "windows-x86_64"}},
        {"other platforms' entries are not checked",
         R"({"version":"0.2.0","platforms":{"linux-x86_64":7,
             "windows-x86_64":{"url":"https://u.test/w","signature":"w"}}})",
         Offered{"0.2.0", "https://u.test/w", "w", "windows-x86_64"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_manifest(c.json, running(), nsis_keys);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // Both sides must agree on whether there is an update before **result below may be read.
        ASSERT_EQ(result->has_value(), c.offered.has_value());
        if (!c.offered) continue;
        const AvailableUpdate& update = **result;
        EXPECT_EQ(update.version_text, c.offered->version_text);
        // Text and parsed version have to match after leading v letters are removed: "vv0.2.0"
        // must give "0.2.0" in both.
        EXPECT_EQ(update.version.to_string(), c.offered->version_text);
        EXPECT_EQ(update.url, c.offered->url);
        EXPECT_EQ(update.signature, c.offered->signature);
        EXPECT_EQ(update.platform_key, c.offered->platform_key);
    }
}

TEST(ReadManifest, RefusesBrokenManifestsAndMissingEntries) {
    struct Case {
        std::string_view name;
        std::string_view json;
        std::string_view exact_error;  // empty: any error
    };
    const Case cases[] = {
        {"entry only for another installer",
         R"({"version":"0.1.2","platforms":{"windows-x86_64-msi":{"url":"https://u.test/m","signature":"m"}}})",
         "no update for this platform (tried windows-x86_64-nsis, windows-x86_64)"},
        {"no entry at all, even with top-level package",
         R"({"version":"0.1.2","url":"https://u.test/p","signature":"s","platforms":{}})",
         "no update for this platform (tried windows-x86_64-nsis, windows-x86_64)"},
        {"single package without signature",
         R"({"version":"0.1.2","url":"https://u.test/p"})",
         "the `signature` field was not set on the updater response"},
        {"single package without url",
         R"({"version":"0.1.2","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {"first present entry wins even when broken",
         R"({"version":"0.1.2","platforms":{"windows-x86_64-nsis":{"url":"https://u.test/n"},
             "windows-x86_64":{"url":"https://u.test/w","signature":"w"}}})", ""},
        {"entry url not absolute", R"({"version":"0.1.2","platforms":{"windows-x86_64":{"url":"/setup.exe","signature":"s"}}})", ""},
        {"entry url not http", R"({"version":"0.1.2","platforms":{"windows-x86_64":{"url":"ftp://u.test/s","signature":"s"}}})", ""},
        {"single url not usable", R"({"version":"0.1.2","url":"setup.exe","signature":"s"})", ""},
        {"no version", R"({"url":"https://u.test/p","signature":"s"})", ""},
        {"version not strict", R"({"version":"0.2","url":"https://u.test/p","signature":"s"})", ""},
        {"only v", R"({"version":"v","url":"https://u.test/p","signature":"s"})", ""},
        {"capital V", R"({"version":"V0.2.0","url":"https://u.test/p","signature":"s"})", ""},
        {"version a number", R"({"version":2,"url":"https://u.test/p","signature":"s"})", ""},
        {"version wrong type despite good name", R"({"version":null,"name":"0.2.0","url":"https://u.test/p","signature":"s"})", ""},
        {"name a number", R"({"name":2,"url":"https://u.test/p","signature":"s"})", ""},
        {"notes not a string", R"({"version":"0.2.0","notes":["x"],"url":"https://u.test/p","signature":"s"})", ""},
        {"pub_date not a string", R"({"version":"0.2.0","pub_date":20250131,"url":"https://u.test/p","signature":"s"})", ""},
        {"platforms an array", R"({"version":"0.2.0","platforms":[]})", ""},
        {"entry a string", R"({"version":"0.2.0","platforms":{"windows-x86_64":"https://u.test/p"}})", ""},
        {"entry url a number", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":1,"signature":"s"}}})", ""},
        {"entry signature null", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://u.test/p","signature":null}}})", ""},
        {"single url a number", R"({"version":"0.2.0","url":1,"signature":"s"})", ""},
        {"single signature an object", R"({"version":"0.2.0","url":"https://u.test/p","signature":{}})", ""},
        {"top level an array", R"([{"version":"0.2.0","url":"https://u.test/p","signature":"s"}])", ""},
        {"top level a string", R"("0.2.0")", ""},
        {"top level null", "null", ""},
        {"empty text", "", ""},
        {"trailing garbage", R"({"version":"0.2.0","url":"https://u.test/p","signature":"s"} x)", ""},
        {"two documents", R"({"version":"0.2.0","url":"https://u.test/p","signature":"s"}{})", ""},
        {"truncated", R"({"version":"0.2.0","url":"https://u.test/p")", ""},
        {"invalid UTF-8", "{\"version\":\"0.2.0\",\"notes\":\"\xff\",\"url\":\"https://u.test/p\",\"signature\":\"s\"}", ""},
        {"bad version even when older", R"({"version":"0.0.1.1","url":"https://u.test/p","signature":"s"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_manifest(c.json, running(), nsis_keys);
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().message.empty());
        // An empty exact_error means the wording is free, so comparing it would wrongly demand an
        // empty message.
        if (!c.exact_error.empty()) {
            EXPECT_EQ(result.error().message, c.exact_error);
        }
    }
}

TEST(ReadManifest, KeysComeFromTheCaller) {
    // Has a Linux and an msi entry but no plain windows-x86_64 one. The same text therefore gives
    // two different offers and, for an unknown installer, an error that names the single key
    // tried.
    const std::string_view json =
        R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://u.test/l","signature":"l"},
            "windows-x86_64-msi":{"url":"https://u.test/m","signature":"m"}}})";
    const auto linux_keys = platform_keys(InstallerKind::linux_executable);
    const auto on_linux = read_manifest(json, running(), linux_keys);
    ASSERT_TRUE(on_linux.has_value() && on_linux->has_value());
    EXPECT_EQ((*on_linux)->url, "https://u.test/l");

    const auto msi_keys = platform_keys(InstallerKind::msi);
    const auto with_msi = read_manifest(json, running(), msi_keys);
    ASSERT_TRUE(with_msi.has_value() && with_msi->has_value());
    EXPECT_EQ((*with_msi)->platform_key, "windows-x86_64-msi");

    const auto unknown_keys = platform_keys(InstallerKind::unknown);
    const auto unknown = read_manifest(json, running(), unknown_keys);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "no update for this platform (tried windows-x86_64)");
}

TEST(ReadManifest, CarriesNotesAndPublicationDate) {
    const auto with = read_manifest(
        R"({"version":"0.2.0","notes":"Faster start.","pub_date":"2025-01-31T12:00:00Z",
            "url":"https://u.test/p","signature":"s"})",
        running(), nsis_keys);
    ASSERT_TRUE(with.has_value() && with->has_value());
    EXPECT_EQ((*with)->notes, "Faster start.");
    EXPECT_EQ((*with)->pub_date, "2025-01-31T12:00:00Z");

    const auto without =
        read_manifest(R"({"version":"0.2.0","url":"https://u.test/p","signature":"s"})", running(),
                      nsis_keys);
    ASSERT_TRUE(without.has_value() && without->has_value());
    // An absent member must stay nullopt and not turn into an empty string, so that callers can
    // tell the two apart.
    EXPECT_EQ((*without)->notes, std::nullopt);
    EXPECT_EQ((*without)->pub_date, std::nullopt);
}

TEST(ReadManifest, PublicationDateMustBeAnRfc3339DateTime) {
    struct Case {
        std::string_view date;
        bool valid;
    };
    // The rows sit on the edges of each range. 2000 is a leap year because 400 divides it, while
    // 1900 is divisible by 100 but not by 400, so its 29 February is refused. Second 60 is allowed
    // for leap seconds and 61 is not; offsets end at 23:59 and need their colon. Lower-case t and
    // z pass, but a space in place of T, a fraction without digits or one trailing character does
    // not.
    const Case cases[] = {
        {"2025-01-31T12:00:00Z", true},
        {"2025-01-31t12:00:00z", true},
        {"2025-01-31T12:00:00.123456+05:30", true},
        {"2025-01-31T23:59:59.9-08:00", true},
        {"2024-02-29T00:00:00Z", true},
        {"2000-02-29T00:00:00Z", true},
        {"2016-12-31T23:59:60Z", true},
        {"0000-01-01T00:00:00+23:59", true},
        {"2025-02-29T00:00:00Z", false},
        {"1900-02-29T00:00:00Z", false},
        {"2025-04-31T00:00:00Z", false},
        {"2025-00-10T00:00:00Z", false},
        {"2025-13-10T00:00:00Z", false},
        {"2025-01-00T00:00:00Z", false},
        {"2025-01-32T00:00:00Z", false},
        {"2025-01-31T24:00:00Z", false},
        {"2025-01-31T12:60:00Z", false},
        {"2025-01-31T12:00:61Z", false},
        {"2025-01-31T12:00:00+24:00", false},
        {"2025-01-31T12:00:00+05:60", false},
        {"2025-01-31T12:00:00+0530", false},
        {"2025-01-31T12:00:00", false},
        {"2025-01-31T12:00:00.Z", false},
        {"2025-01-31T12:00:00ZZ", false},
        {"2025-01-31T12:00:00+05:30 ", false},
        {"2025-01-31 12:00:00Z", false},
        {"2025-1-31T12:00:00Z", false},
        {"2025-01-31", false},
        {"31/01/2025", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The date goes into the JSON without escaping, which works as long as no row contains a
        // quote, a backslash or a control character.
        const std::string json = R"({"version":"0.2.0","url":"https://u.test/p","signature":"s","pub_date":")" +
                                 std::string(c.date) + "\"}";
        const auto result = read_manifest(json, running(), nsis_keys);
        // A bad date must fail the whole manifest; dropping only the date and still offering 0.2.0
        // would count as a failure here.
        EXPECT_EQ(result.has_value(), c.valid) << c.date;
        // Rows with a bad date hold an error, so the value is read only on success. It must come
        // back exactly as written, lower-case letters and offset included.
        if (result && *result) {
            EXPECT_EQ((*result)->pub_date, c.date);
        }
    }
}

}  // namespace
}  // namespace quorvel
