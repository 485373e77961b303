/*
 * Checks json_string_literal against fixed tables: text goes in, and either the exact quoted bytes
 * or a refusal naming a byte offset must come out. One test settles which characters are escaped
 * and how, the next moves single characters through plain filler to catch mistakes that depend on
 * position, and the last feeds malformed UTF-8 and reads the offset back out of the error message.
 * Rows share no state, so they can be added or reordered freely. An unwanted refusal or acceptance
 * ends its test at that row, while a wrong text or offset lets later rows run.
 */
#include "app/json_string.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

using namespace std::string_view_literals;

// Non-ASCII text is spelled as bytes so the test does not depend on the
// compiler's source character set; the comment gives the text.
#define ARABIC "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85"  // مرحبا بالعالم
// A macro, not a constant, so that it joins with neighbouring literals at compile time, as in "\""
// HEBREW "\"".
#define HEBREW "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d"  // שלום עולם

// The views point at string literals, which outlive the tables. In the first test expected is the
// whole result with its outer quotes; in the position test it is only the piece between the
// filler.
struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
};

TEST(JsonStringLiteral, EscapesExactlyTheRequiredCharacters) {
    // Two spellings here carry weight. A hex escape swallows all hex digits that follow, so "\x7f"
    // "b" is split to keep the b out of it. The sv suffix keeps the full length: without it "a\0b"
    // would turn into a view of just the a.
    const std::vector<Case> cases = {
        {"empty", "", R"("")"},
        {"plain ASCII", "Hello, world!", R"("Hello, world!")"},
        {"quote", R"(say "hi")", R"("say \"hi\"")"},
        {"backslash", R"(C:\dir\file)", R"("C:\\dir\\file")"},
        {"backslash before quote", R"(\")", R"("\\\"")"},
        {"backspace", "a\bb", R"("a\bb")"},
        {"tab", "a\tb", R"("a\tb")"},
        {"line feed", "a\nb", R"("a\nb")"},
        {"form feed", "a\fb", R"("a\fb")"},
        {"carriage return", "a\rb", R"("a\rb")"},
        {"CR LF", "one\r\ntwo\r\n", R"("one\r\ntwo\r\n")"},
        {"NUL", "a\0b"sv, R"("a\u0000b")"},
        {"lone NUL", "\0"sv, R"("\u0000")"},
        {"U+0001", "\x01", R"("\u0001")"},
        {"U+0007 bell", "\a", R"("\u0007")"},
        {"U+000B vertical tab in lower-case hex", "\v", R"("\u000b")"},
        {"U+000E", "\x0e", R"("\u000e")"},
        {"U+001B escape", "\x1b[0m", R"("\u001b[0m")"},
        {"U+001F", "\x1f", R"("\u001f")"},
        {"space is not a control", " ", R"(" ")"},
        {"DEL unchanged", "a\x7f" "b", "\"a\x7f" "b\""},
        {"slash unchanged", "</script>", R"("</script>")"},
        {"apostrophe unchanged", "it's", R"("it's")"},
        {"U+0080", "\xc2\x80", "\"\xc2\x80\""},
        {"U+07FF", "\xdf\xbf", "\"\xdf\xbf\""},
        {"U+0800", "\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
        {"U+D7FF below surrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
        {"U+E000 above surrogates", "\xee\x80\x80", "\"\xee\x80\x80\""},
        {"U+FEFF byte order mark", "\xef\xbb\xbf", "\"\xef\xbb\xbf\""},
        {"U+FFFF", "\xef\xbf\xbf", "\"\xef\xbf\xbf\""},
        {"U+2028 unchanged", "a\xe2\x80\xa8" "b", "\"a\xe2\x80\xa8" "b\""},
        {"U+2029 unchanged", "a\xe2\x80\xa9" "b", "\"a\xe2\x80\xa9" "b\""},
        {"emoji U+1F600", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"U+10000", "\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"emoji ZWJ family", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
         "\"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\""},
        {"Arabic", ARABIC, "\"" ARABIC "\""},
        {"Hebrew", HEBREW, "\"" HEBREW "\""},
        {"Hebrew in quotes with RLM", "\xe2\x80\x8f\"" HEBREW "\"",
         "\"\xe2\x80\x8f\\\"" HEBREW "\\\"\""},
        {"Arabic, newline, RLO override", ARABIC "\n\xe2\x80\xae" "abc",
         "\"" ARABIC "\\n\xe2\x80\xae" "abc\""},
        {"long plain run then escapes", "0123456789abcdefghijklmnopqrstuv\"\\\n\x01",
         R"("0123456789abcdefghijklmnopqrstuv\"\\\n\u0001")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = json_string_literal(c.input);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(*out, c.expected);
    }
}

// Plain ASCII is skipped in eight-byte words; a character that needs care
// must be found at every position within and across words.
TEST(JsonStringLiteral, FindsEscapesAndNonAsciiAtEveryPosition) {
    // Space, tilde and DEL lie just above the control characters or at the top of ASCII and must
    // stay as they are, which catches a word test that is off by one. The multi-byte entries can
    // straddle a word boundary.
    const Case tricky_characters[] = {
        {"quote", "\"", R"(\")"},
        {"backslash", "\\", R"(\\)"},
        {"line feed", "\n", R"(\n)"},
        {"NUL", "\0"sv, R"(\u0000)"},
        {"U+001F", "\x1f", R"(\u001f)"},
        {"DEL", "\x7f", "\x7f"},
        {"space", " ", " "},
        {"tilde", "~", "~"},
        {"U+00E9", "\xc3\xa9", "\xc3\xa9"},
        {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& s : tricky_characters) {
        // The filler adds up to 24 bytes, so the piece starts at each place in three words and
        // also at the very end. The emoji at 6 covers bytes 6 to 9, across the eight-byte mark.
        for (std::size_t pos = 0; pos <= 24; ++pos) {
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(pos));
            const std::string before(pos, 'a');
            const std::string after(24 - pos, 'b');
            auto out = json_string_literal(before + std::string(s.input) + after);
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(*out, "\"" + before + std::string(s.expected) + after + "\"");
        }
    }
}

// Parses the digits after the marker and ignores what follows them. A message without the marker
// gives npos, which equals none of the table's offsets, so the comparison fails and prints the
// message.
std::size_t reported_offset(const std::string& message) {
    constexpr std::string_view marker = "byte offset ";
    const std::size_t at = message.find(marker);
    if (at == std::string::npos) return std::string::npos;
    return std::stoull(message.substr(at + marker.size()));
}

// The offset is not that of the byte that gives the error away: F0 9F C3 A9 expects 0, although C3
// at offset 2 is what breaks the sequence.
struct InvalidCase {
    std::string_view name;
    std::string_view input;
    std::size_t offset;  // where the ill-formed sequence starts
};

// Some rows sit just past a limit that the first test accepts: E0 9F BF would decode to U+07FF,
// which belongs in two bytes as DF BF, and F4 90 80 80 to U+110000, one above the last code point.
TEST(JsonStringLiteral, RefusesInvalidUtf8AndSaysWhere) {
    const std::vector<InvalidCase> cases = {
        {"stray continuation first", "\x80", 0},
        {"stray continuation after ASCII", "ab\xbf", 2},
        {"extra continuation after a complete sequence", "\xc3\xa9\xa9", 2},
        {"overlong two-byte slash C0 AF", "\xc0\xaf", 0},
        {"overlong two-byte C1 BF", "x\xc1\xbf", 1},
        {"overlong three-byte E0 80 AF", "\xe0\x80\xaf", 0},
        {"overlong three-byte E0 9F BF", "\xe0\x9f\xbf", 0},
        {"overlong four-byte F0 80 80 AF", "\xf0\x80\x80\xaf", 0},
        {"overlong four-byte F0 8F BF BF", "\xf0\x8f\xbf\xbf", 0},
        {"overlong NUL C0 80", "\xc0\x80", 0},
        {"high surrogate U+D800", "\xed\xa0\x80", 0},
        {"low surrogate U+DFFF", "ok\xed\xbf\xbf", 2},
        {"surrogate pair encoded separately", "\xed\xa0\xbd\xed\xb8\x80", 0},
        {"U+110000", "\xf4\x90\x80\x80", 0},
        {"lead F5", "\xf5\x80\x80\x80", 0},
        {"lead FE", "\xfe", 0},
        {"lead FF", "a\xff", 1},
        {"five-byte form", "\xf8\x88\x80\x80\x80", 0},
        {"two-byte truncated at end", "abc\xc3", 3},
        {"three-byte truncated at end", "\xe2\x82", 0},
        {"four-byte truncated at end", "\xf0\x9f\x98", 0},
        {"three-byte cut by ASCII", "\xe2\x82" "A", 0},
        {"two-byte cut by space", "\xc3 ", 0},
        {"four-byte cut by a new lead", "\xf0\x9f\xc3\xa9", 0},
        // The bytes just past the end of the view would complete the
        // sequence; only a read beyond the text could accept them.
        {"two-byte cut by the end of the view", std::string_view("ab\xc3\xa9", 3), 2},
        {"four-byte cut by the end of the view", std::string_view("\xf0\x9f\x98\x80", 3), 0},
        {"after valid emoji", "ok\xf0\x9f\x98\x80\xf0\x9f", 6},
        {"after a long plain run", "0123456789abcdef\x80", 16},
        {"inside the first word", "abcde\xffgh", 5},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = json_string_literal(c.input);
        ASSERT_FALSE(out.has_value()) << "accepted as " << *out;
        // The wording is part of the check: rephrasing "not valid UTF-8" or "byte offset " in the
        // error message breaks this test.
        EXPECT_NE(out.error().message.find("not valid UTF-8"), std::string::npos)
            << out.error().message;
        EXPECT_EQ(reported_offset(out.error().message), c.offset) << out.error().message;
    }
}

}  // namespace
}  // namespace quorvel
