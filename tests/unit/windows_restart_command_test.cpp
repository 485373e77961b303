#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/windows_restart_command.h"

namespace quorvel {
namespace {

using Args = std::vector<std::string>;

TEST(WindowsRestartCommandLine, KeepsTheArgumentsAndComesBackHiddenAfterAnAction) {
    struct Case {
        Args args;  // the program path first
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{"C:\\Program Files\\Quorvel Read\\quorvel-read.exe"}, ""},
        {{"quorvel-read.exe", "--hidden"}, "--hidden"},
        // An action ran once at start: back hidden, not acting again.
        {{"quorvel-read.exe", "--read-selection"}, "--hidden"},
        {{"quorvel-read.exe", "--play-pause", "--hidden"}, "--hidden"},
        // Other arguments as they came, quoted where the parser needs it.
        {{"quorvel-read.exe", "--hidden", "two words", ""}, R"(--hidden "two words" "")"},
        {{"quorvel-read.exe", R"(say "hi")", "C:\\dir\\"}, R"("say \"hi\"" C:\dir\)"},
        {{"quorvel-read.exe", "C:\\a dir\\"}, R"("C:\a dir\\")"},
        // The program path is never repeated, whatever it looks like.
        {{"--hidden"}, ""},
    };
    for (const auto& c : cases) {
        const auto command = windows_restart_command_line(c.args);
        ASSERT_TRUE(command.has_value()) << c.expected;
        EXPECT_EQ(*command, c.expected);
    }
}

TEST(WindowsRestartCommandLine, RefusesAnArgumentWithANul) {
    const Args args = {"quorvel-read.exe", std::string("a\0b", 3)};
    EXPECT_FALSE(windows_restart_command_line(args).has_value());
}

}  // namespace
}  // namespace quorvel
