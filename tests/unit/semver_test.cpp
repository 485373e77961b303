/*
 * Pins down how version texts are parsed, ordered and written back. Tables of valid and invalid
 * texts go through SemVer::parse, and each valid one must return from to_string unchanged.
 * Ordering is tested with chains of texts listed from lowest to highest, which a shared helper
 * parses and compares pair by pair. A few versions are also built field by field, so comparison
 * and output are tested apart from the parser.
 */
#include "app/semver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Failure messages show versions as text rather than as raw bytes.
static void PrintTo(const SemVer& v, std::ostream* os) { *os << v.to_string(); }

namespace {

// Uses EXPECT because a fatal ASSERT needs a function returning void. A text that fails to parse
// is reported and becomes a default SemVer, so the calling test carries on with that value.
SemVer must_parse(std::string_view text) {
    auto v = SemVer::parse(text);
    EXPECT_TRUE(v.has_value()) << "\"" << text << "\": " << (v ? "" : v.error().message);
    return v.value_or(SemVer{});
}

// Expected identifiers are strings even when they are all digits, since "99999999999999999999999"
// does not fit in 64 bits and the zeros in "001" must survive.
struct ValidCase {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

TEST(SemVerParse, AcceptsValidTextsAndWritesThemBackUnchanged) {
    // In "1.0.0--" the first hyphen is the separator and the second is the identifier. Leading
    // zeros are accepted in "0a" because it is not purely numeric, and in build identifiers such
    // as "001". A hyphen after the plus sign belongs to the build part, so "1.0.0+a-b-c" has no
    // pre-release.
    const std::vector<ValidCase> cases = {
        {"0.0.0", 0, 0, 0, {}, {}},
        {"1.2.3", 1, 2, 3, {}, {}},
        {"10.20.30", 10, 20, 30, {}, {}},
        {"18446744073709551615.18446744073709551615.18446744073709551615",
         UINT64_MAX, UINT64_MAX, UINT64_MAX, {}, {}},
        {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
        {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
        {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
        {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, {}},
        {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
        {"1.0.0--", 1, 0, 0, {"-"}, {}},
        {"1.0.0-0a.00a.-0", 1, 0, 0, {"0a", "00a", "-0"}, {}},
        {"1.0.0-99999999999999999999999", 1, 0, 0, {"99999999999999999999999"}, {}},
        {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
        {"1.0.0+001.0", 1, 0, 0, {}, {"001", "0"}},
        {"1.0.0+exp.sha-5114f85", 1, 0, 0, {}, {"exp", "sha-5114f85"}},
        {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
        {"1.0.0-rc.1+build-1", 1, 0, 0, {"rc", "1"}, {"build-1"}},
        {"1.0.0+a-b-c", 1, 0, 0, {}, {"a-b-c"}},
        {"1.2.3-DEV-SNAPSHOT", 1, 2, 3, {"DEV-SNAPSHOT"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = SemVer::parse(c.text);
        // Fatal, because the lines below dereference v; a failure here also skips the remaining
        // cases.
        ASSERT_TRUE(v.has_value()) << v.error().message;
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre_release, c.pre_release);
        EXPECT_EQ(v->build, c.build);
        EXPECT_EQ(v->to_string(), c.text);
    }
}

TEST(SemVerParse, RefusesInvalidTexts) {
    // 18446744073709551616 is one more than UINT64_MAX, so each number is tested just past its
    // limit. The last entry passes its length of 6 explicitly to keep the trailing NUL; measured
    // as a C string it would end after five characters and be the valid "1.2.3".
    const std::string_view cases[] = {
        "",
        "1",
        "1.2",
        "1.2.3.4",
        "1..3",
        ".1.2.3",
        "1.2.3.",
        "v1.2.3",
        " 1.2.3",
        "1.2.3 ",
        "01.2.3",
        "1.02.3",
        "1.2.03",
        "00.0.0",
        "-1.2.3",
        "1.-2.3",
        "+1.2.3",
        "a.b.c",
        "1.2.3a",
        "1.2.x",
        "1.2.3-",
        "1.2.3+",
        "1.2.3-+build",
        "1.2.3-.alpha",
        "1.2.3-alpha.",
        "1.2.3-alpha..1",
        "1.2.3-01",
        "1.2.3-alpha.01",
        "1.2.3-00",
        "1.2.3-alpha_beta",
        "1.2.3-alpha beta",
        "1.2.3-\xc3\xa9",
        "1.2.3+build.",
        "1.2.3+.build",
        "1.2.3+build..1",
        "1.2.3+build+other",
        "1.2.3+build_1",
        "1.2.3-rc.1+",
        "18446744073709551616.0.0",
        "0.18446744073709551616.0",
        "0.0.18446744073709551616",
        "99999999999999999999999.0.0",
        std::string_view("1.2.3\0", 6),
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        auto v = SemVer::parse(text);
        ASSERT_FALSE(v.has_value()) << "parsed as " << v->to_string();
        EXPECT_FALSE(v.error().message.empty());
    }
}

// Each chain is in strictly ascending order; every pair is checked both ways
// so that a comparison that is only right in one direction is caught.
void expect_strictly_ascending(const std::vector<std::string_view>& chain) {
    std::vector<SemVer> versions;
    for (std::string_view text : chain) versions.push_back(must_parse(text));
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // Parsed afresh instead of copied from versions[i], so equality has to come from the
        // contents of two independently built values.
        const SemVer copy = must_parse(chain[i]);
        EXPECT_TRUE(versions[i] == copy) << chain[i];
        EXPECT_EQ(versions[i] <=> copy, std::strong_ordering::equal) << chain[i];
        // Compares each version with all later ones, not just its neighbour: a chain of 16 gives
        // 120 pairs, which also catches an order that is not transitive.
        for (std::size_t j = i + 1; j < versions.size(); ++j) {
            EXPECT_EQ(versions[i] <=> versions[j], std::strong_ordering::less)
                << chain[i] << " should rank below " << chain[j];
            EXPECT_EQ(versions[j] <=> versions[i], std::strong_ordering::greater)
                << chain[j] << " should rank above " << chain[i];
            EXPECT_FALSE(versions[i] == versions[j]) << chain[i] << " vs " << chain[j];
        }
    }
}

TEST(SemVerOrder, NumbersCompareNumericallyNotAsText) {
    // As text "0.1.10" would sort before "0.1.2", because '1' is below '2'; by number 10 ranks
    // above 2.
    expect_strictly_ascending({"0.1.1-beta", "0.1.1", "0.1.2", "0.1.10", "0.2.0", "0.10.0",
                               "1.0.0", "2.0.0", "10.0.0", "18446744073709551615.0.0"});
}

TEST(SemVerOrder, PreReleasesFollowTheStandardChain) {
    // Covers each rule in turn: a list that runs out first ranks lower (alpha, alpha.1), a number
    // ranks below a word (alpha.1, alpha.beta), numbers go by value (beta.2, beta.11), and the
    // plain release ranks above its pre-releases.
    expect_strictly_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"});
}

// Identifiers are compared one at a time, not as one joined text. "a.a" ranks below "a-b" because
// its first identifier, "a", is a prefix of "a-b"; comparing the raw texts would reverse them,
// since '-' comes before '.' in ASCII.
TEST(SemVerOrder, PreReleaseIdentifiersCompareByKind) {
    // Numeric below alphanumeric; numeric by value even past 64 bits;
    // alphanumeric in ASCII order, so upper case and '-' sort first.
    expect_strictly_ascending({"1.0.0-0", "1.0.0-2", "1.0.0-10", "1.0.0-18446744073709551615",
                               "1.0.0-18446744073709551616", "1.0.0-99999999999999999999999",
                               "1.0.0--", "1.0.0-0a", "1.0.0-1a", "1.0.0-Alpha", "1.0.0-a",
                               "1.0.0-a.0", "1.0.0-a.a", "1.0.0-a-b", "1.0.0-aa", "1.0.0-b"});
}

// The first differing identifier decides before length does: "1.0" ranks below "01" because "1" is
// already below "01". Value comes before leading zeros, so "001" stays below "2".
TEST(SemVerOrder, BuildMetadataBreaksTiesOnly) {
    // Equal numeric values ("1", "01") still differ: fewer leading zeros
    // ranks lower, so only identical texts compare equal.
    expect_strictly_ascending({"1.0.0-rc.1", "1.0.0-rc.1+a", "1.0.0", "1.0.0+0", "1.0.0+1",
                               "1.0.0+1.0", "1.0.0+01", "1.0.0+001", "1.0.0+2", "1.0.0+10",
                               "1.0.0+a", "1.0.0+a.1", "1.0.0+b", "1.0.1-0", "1.0.1"});
    // Build metadata never outranks anything that precedes it.
    expect_strictly_ascending({"1.0.0+zzz.999", "1.0.1-alpha+0"});
    // The pre-release lists {"alpha"} and {"alpha", "1"} already differ in length, so "zzz" is not
    // consulted.
    expect_strictly_ascending({"1.0.0-alpha+zzz", "1.0.0-alpha.1"});
}

TEST(SemVerOrder, EqualityAgreesWithOrdering) {
    EXPECT_EQ(must_parse("1.0.0-rc.1+b.2"), must_parse("1.0.0-rc.1+b.2"));
    EXPECT_NE(must_parse("1.0.0+a"), must_parse("1.0.0+b"));
    EXPECT_NE(must_parse("1.0.0+1"), must_parse("1.0.0+01"));
    // Having no build part is different from having the build identifier "0".
    EXPECT_NE(must_parse("1.0.0"), must_parse("1.0.0+0"));

    // Values built by hand, not only parsed ones, compare without surprises.
    SemVer a{1, 0, 0, {"rc"}, {}};
    // The positional values follow the order major, minor, patch, pre_release, build, so
    // reordering them in SemVer would break these initialisers.
    SemVer b{1, 0, 0, {"rc", "1"}, {}};
    EXPECT_LT(a, b);
    EXPECT_EQ(a.to_string(), "1.0.0-rc");
    EXPECT_EQ(b.to_string(), "1.0.0-rc.1");
}

TEST(SemVerToString, WritesStandardForm) {
    EXPECT_EQ((SemVer{}).to_string(), "0.0.0");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((SemVer{1, 2, 3, {}, {}}).to_string(), "1.2.3");
    EXPECT_EQ((SemVer{1, 2, 3, {"pre", "1"}, {}}).to_string(), "1.2.3-pre.1");
    EXPECT_EQ((SemVer{1, 2, 3, {}, {"build", "005"}}).to_string(), "1.2.3+build.005");
    // Combines the largest number with a hyphen inside an identifier; only the hyphen before "x"
    // is added as a separator.
    EXPECT_EQ((SemVer{UINT64_MAX, 0, 7, {"x-y"}, {"z"}}).to_string(),
              "18446744073709551615.0.7-x-y+z");
}

}  // namespace
}  // namespace quorvel
