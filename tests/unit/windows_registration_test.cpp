/*
 * Checks the command line built for launching the program on Windows and the reading of the bytes
 * that record whether a startup entry is approved. Command lines are tested twice: against literal
 * expected strings, and by splitting them again with a small parser that follows the Windows rules
 * and comparing the result with the input. The approval bytes are compared with a table of short
 * byte vectors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tray/windows_registration.h"

namespace quorvel {
namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

TEST(WindowsLaunchCommand, QuotesThePathAlwaysAndArgumentsWhenNeeded) {
    struct Case {
        // May arrive already wrapped in one pair of quotes. Once that pair is off, an empty path
        // or one that still holds a quote is refused.
        std::string path;
        Args args;
        std::optional<std::string> command;  // nullopt: refused
    };
    const std::string program = R"(C:\Program Files\Quorvel Read\quorvel-read.exe)";
    const Case cases[] = {
        {program, {"--hidden"}, R"("C:\Program Files\Quorvel Read\quorvel-read.exe" --hidden)"},
        {'"' + program + '"', {"--hidden"}, R"("C:\Program Files\Quorvel Read\quorvel-read.exe" --hidden)"},
        {R"(C:\q.exe)", {}, R"("C:\q.exe")"},
        {R"(C:\q.exe)", {"--hidden", "two words"}, R"("C:\q.exe" --hidden "two words")"},
        {R"(C:\q.exe)", {""}, R"("C:\q.exe" "")"},
        {R"(C:\q.exe)", {"a\tb"}, "\"C:\\q.exe\" \"a\tb\""},
        {R"(C:\q.exe)", {"a\nb"}, "\"C:\\q.exe\" a\nb"},
        {R"(C:\q.exe)", {R"(say "hi")"}, R"("C:\q.exe" "say \"hi\"")"},
        {R"(C:\q.exe)", {R"(a\"b)"}, R"("C:\q.exe" "a\\\"b")"},
        {R"(C:\q.exe)", {R"(C:\my dir\)"}, R"("C:\q.exe" "C:\my dir\\")"},
        {R"(C:\q.exe)", {R"(C:\dir\)"}, R"("C:\q.exe" C:\dir\)"},
        {R"(C:\q.exe)", {R"(a\\b c)"}, R"("C:\q.exe" "a\\b c")"},
        {R"(C:\q.exe)", {R"(\\")"}, R"("C:\q.exe" "\\\\\"")"},
        {"", {"--hidden"}, std::nullopt},
        {R"("")", {"--hidden"}, std::nullopt},
        {R"(")", {"--hidden"}, std::nullopt},
        {R"("C:\q.exe)", {"--hidden"}, std::nullopt},
        {R"(C:\a"b.exe)", {"--hidden"}, std::nullopt},
        {"C:\\q\0.exe"s, {"--hidden"}, std::nullopt},
        {R"(C:\q.exe)", {"--hid\0den"s}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " | " + (c.args.empty() ? "" : c.args.front()));
        const auto command = windows_launch_command(c.path, c.args);
        if (c.command) {
            ASSERT_TRUE(command.has_value()) << command.error().message;
            EXPECT_EQ(*command, *c.command);
        } else {
            EXPECT_FALSE(command.has_value());
        }
    }
}

// The documented CommandLineToArgvW rules, written independently of the
// quoting above: 2n backslashes and a quote give n backslashes and toggle
// quoting; 2n+1 give n and a literal quote; other backslashes are literal.
Args windows_split(const std::string& line) {
    Args args;
    std::string current;
    bool quoted = false;
    // Tells an empty argument from no argument: "" sets it and yields an empty string, while a run
    // of blanks yields nothing.
    bool have = false;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\') ++n, ++i;
            if (i < line.size() && line[i] == '"') {
                // Three backslashes and a quote give one backslash and a literal quote. With an
                // even count the quote is left unread, so the next round toggles quoting on it.
                current.append(n / 2, '\\');
                if (n % 2 == 1) {
                    current += '"';
                    ++i;
                }
            } else {
                current.append(n, '\\');
            }
            have = true;
        } else if (line[i] == '"') {
            quoted = !quoted;
            have = true;
            ++i;
        } else if (!quoted && (line[i] == ' ' || line[i] == '\t')) {
            if (have) args.push_back(current);
            current.clear();
            have = false;
            ++i;
        } else {
            current += line[i++];
            have = true;
        }
    }
    // The last argument has no blank after it to push it.
    if (have) args.push_back(current);
    return args;
}

TEST(WindowsLaunchCommand, ArgumentsSurviveTheWindowsParser) {
    const Args args = {"--hidden", "", " ", "a b", R"(tail\)", R"(tail dir\\)", R"(x"y)", R"(\"\\")", "\t\"\t",
                       R"(\\server\share\a b)"};
    const auto command = windows_launch_command(R"(C:\Program Files\Q\q.exe)", args);
    ASSERT_TRUE(command.has_value());
    // The program path comes back as the first element, without its quotes.
    Args expected = {R"(C:\Program Files\Q\q.exe)"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(windows_split(*command), expected);
}

TEST(StartupApproval, OnlyANonZeroTailSwitchesAnEntryOff) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        Approval approval;
    };
    // The tail starts at index 4, and a value of fewer than 8 bytes counts as approved whatever it
    // holds.
    const Case cases[] = {
        {{}, Approval::approved},
        {{3, 1, 1, 1, 1, 1, 1}, Approval::approved},                       // shorter than 8
        {{0, 0, 0, 0, 0, 0, 0, 0}, Approval::approved},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Approval::approved},        // the enabled marker
        {{3, 0, 0, 0, 0, 0, 0, 0, 0}, Approval::approved},                 // only the head is set
        {{6, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Approval::approved},        // byte 3 lies before the tail
        {{0, 0, 0, 0, 0, 0, 0, 1}, Approval::switched_off},
        {{3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}, Approval::switched_off},    // first byte of the tail
        {{3, 0, 0, 0, 0x5b, 0x1e, 0x9c, 0x2d, 0x41, 0x70, 0xd9, 0x01}, Approval::switched_off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(approval_from_bytes(c.bytes), c.approval);
    }
    EXPECT_EQ(std::vector<std::uint8_t>(approved_marker.begin(), approved_marker.end()),
              (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quorvel
