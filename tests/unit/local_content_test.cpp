#include "app/local_content.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {
namespace {

struct Case {
    std::string_view request_path;
    std::optional<std::string_view> expected_key;
};

// Looks each path up and checks that the whole entry from the table comes
// back (key and MIME type), or nothing when no key is expected.
void expect_lookups(std::span<const LocalContentEntry> table, std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("request path \"" + std::string(c.request_path) + "\"");
        const auto found = find_local_content(table, c.request_path);
        if (!c.expected_key) {
            EXPECT_FALSE(found.has_value()) << "got " << found->key;
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->key, *c.expected_key);
        std::optional<std::string_view> mime;
        for (const auto& entry : table) {
            if (entry.key == *c.expected_key) mime = entry.mime_type;
        }
        ASSERT_TRUE(mime.has_value()) << "case expects a key the table lacks";
        EXPECT_EQ(found->mime_type, *mime);
    }
}

constexpr std::array<LocalContentEntry, 2> kSite{{
    {"/index.html", "text/html"},
    {"/about.html", "text/html; charset=utf-8"},
}};

TEST(FindLocalContent, ResolvesRequestPathsAgainstASmallSite) {
    constexpr std::array<Case, 21> cases{{
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/about.html", "/about.html"},
        {"about", "/about.html"},
        // Unknown pages fall back to the start page rather than failing.
        {"/docs", "/index.html"},
        {"/docs/", "/index.html"},
        {"/a/b/c", "/index.html"},
        // Only one trailing "/" is dropped.
        {"/about//", "/index.html"},
        // Percent escapes are decoded, in either letter case.
        {"/ab%6Fut", "/about.html"},
        {"/ab%6fut", "/about.html"},
        {"/%61bout.html", "/about.html"},
        // The trailing "/" is dropped before decoding, so an encoded one stays.
        {"/about%2F", "/index.html"},
        {"%2F", "/index.html"},
        // Broken escapes are kept as written and simply match nothing.
        {"%zz", "/index.html"},
        {"/about%", "/index.html"},
        {"/about%6", "/index.html"},
        {"/ab%zzout", "/index.html"},
    }};
    expect_lookups(kSite, cases);
}

TEST(FindLocalContent, TriesExactThenHtmlThenDirectoryIndexThenStartPage) {
    constexpr std::array<LocalContentEntry, 8> table{{
        {"/", "text/plain"},
        {"/guide", "text/plain"},
        {"/guide.html", "text/html"},
        {"/guide/index.html", "text/html"},
        {"/manual.html", "text/html"},
        {"/manual/index.html", "text/html"},
        {"/notes/index.html", "text/html"},
        {"/index.html", "text/html"},
    }};
    constexpr std::array<Case, 10> cases{{
        // An empty path means the start page, never a bare "/" key.
        {"", "/index.html"},
        {"/", "/index.html"},
        {"%2F", "/"},
        {"/guide", "/guide"},
        {"/guide/", "/guide"},
        {"/manual", "/manual.html"},
        {"/manual/", "/manual.html"},
        {"/notes", "/notes/index.html"},
        {"/notes/", "/notes/index.html"},
        {"/elsewhere", "/index.html"},
    }};
    expect_lookups(table, cases);
}

TEST(FindLocalContent, KeepsBrokenEscapesAsWritten) {
    constexpr std::array<LocalContentEntry, 3> table{{
        {"/100%.html", "text/html"},
        {"/%zz.html", "text/html"},
        {"/%6", "text/plain"},
    }};
    constexpr std::array<Case, 4> cases{{
        {"/100%", "/100%.html"},
        {"/%zz", "/%zz.html"},
        {"/%6", "/%6"},
        {"/%2", std::nullopt},
    }};
    expect_lookups(table, cases);

    // The escape is cut off by the end of the request, not of the buffer:
    // the characters after it belong to something else.
    constexpr std::string_view buffer = "/%6Fx";
    const auto found = find_local_content(table, buffer.substr(0, 3));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->key, "/%6");
}

TEST(FindLocalContent, StartPageAloneAnswersEveryPath) {
    constexpr std::array<LocalContentEntry, 1> table{{{"/index.html", "text/html"}}};
    // A decoded NUL or "/.." is harmless: the path is only a table key.
    constexpr std::array<std::string_view, 11> paths{
        "",   "/",   "/index.html", "/about",  "/docs/",           "//",
        "%2F", "%zz", "/%00",        "/%2e%2e", "/../../etc/passwd",
    };
    for (const std::string_view path : paths) {
        SCOPED_TRACE("request path \"" + std::string(path) + "\"");
        const auto found = find_local_content(table, path);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->key, "/index.html");
        EXPECT_EQ(found->mime_type, "text/html");
    }
}

TEST(FindLocalContent, ReturnsNothingWhenNoCandidateKeyExists) {
    constexpr std::array<Case, 4> empty_cases{{
        {"", std::nullopt},
        {"/", std::nullopt},
        {"/index.html", std::nullopt},
        {"/about", std::nullopt},
    }};
    expect_lookups({}, empty_cases);

    // Without a start page, only paths naming a real entry resolve.
    constexpr std::array<LocalContentEntry, 1> no_start_page{{{"/about.html", "text/html"}}};
    constexpr std::array<Case, 4> cases{{
        {"/about", "/about.html"},
        {"/about.html", "/about.html"},
        {"/", std::nullopt},
        {"/docs", std::nullopt},
    }};
    expect_lookups(no_start_page, cases);
}

}  // namespace
}  // namespace quorvel
