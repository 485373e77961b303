#include "update/installer_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

using Args = std::vector<std::string>;

TEST(InstallerArgs, NsisEscapingQuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string_view arg, escaped;
    };
    const Case cases[] = {
        {"--hidden", "--hidden"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {"/x", R"("/x")"},
        {"--dir=C:/x", R"("--dir=C:/x")"},
        {R"(a"b)", R"(a\"b)"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"(a\b)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},
        {R"(C:\dir\)", R"(C:\dir\)"},
        {R"(C:\my dir\)", R"("C:\my dir\\")"},
        {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
        {R"(\\server\share x)", R"("\\server\share x")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_nsis_argument(c.arg), c.escaped) << "argument: [" << c.arg << "]";
    }
}

// Splits a command line the way the Windows C runtime builds argv, to check
// that what we escape arrives as the original arguments.
Args split_windows_command_line(std::string_view line) {
    Args out;
    std::string current;
    bool in_argument = false;
    bool in_quotes = false;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\') ++n, ++i;
            in_argument = true;
            if (i < line.size() && line[i] == '"') {
                current.append(n / 2, '\\');
                if (n % 2 == 1) {
                    current += '"';
                    ++i;
                }
            } else {
                current.append(n, '\\');
            }
        } else if (c == '"') {
            in_argument = true;
            in_quotes = !in_quotes;
            ++i;
        } else if ((c == ' ' || c == '\t') && !in_quotes) {
            if (in_argument) out.push_back(current);
            current.clear();
            in_argument = false;
            ++i;
        } else {
            in_argument = true;
            current += c;
            ++i;
        }
    }
    if (in_argument) out.push_back(current);
    return out;
}

TEST(InstallerArgs, NsisArgumentsReachTheInstallerUnchanged) {
    const Args args = {"--hidden", "", "a b", "/x", R"(a"b)", R"(say "hi" \"there\")",
                       R"(C:\my dir\)", R"(C:\dir\)", R"(x\\)", "tab\there", R"(\\"\\)"};
    const auto line = join_installer_arguments(nsis_installer_arguments(InstallMode::quiet, args));
    Args expected = {"/S", "/UPDATE", "/R", "/ARGS"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(split_windows_command_line(line), expected) << line;
}

TEST(InstallerArgs, MsiEscapingDoublesQuotesInsideDoubledQuotes) {
    struct Case {
        std::string_view arg, escaped;
    };
    const Case cases[] = {
        {"--hidden", "--hidden"},
        {"", ""},
        {R"(C:\dir\)", R"(C:\dir\)"},
        {"a b", R"(""a b"")"},
        {R"(a"b)", R"(""a""b"")"},
        {"-x=y", "-x=y"},
        {"-x=a b", R"(-x=""a b"")"},
        {R"(-x="q r")", R"(-x=""""q r"""")"},
        {"-a=b=c d", R"(-a=""b=c d"")"},
        {"-a b=c", R"(-a b=""c"")"},
        {"x=a b", R"(""x=a b"")"},
        {"-flag with space", R"(""-flag with space"")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_msi_argument(c.arg), c.escaped) << "argument: [" << c.arg << "]";
    }
}

TEST(InstallerArgs, NsisListForEachMode) {
    struct Case {
        InstallMode mode;
        Args args;
        std::string_view line;
    };
    const Case cases[] = {
        {InstallMode::passive, {"--hidden"}, "/P /UPDATE /R /ARGS --hidden"},
        {InstallMode::passive, {}, "/P /UPDATE /R /ARGS"},
        {InstallMode::quiet, {"--hidden"}, "/S /UPDATE /R /ARGS --hidden"},
        {InstallMode::quiet, {}, "/S /UPDATE /R /ARGS"},
        {InstallMode::basic_ui, {"--hidden"}, "/UPDATE /ARGS --hidden"},
        {InstallMode::basic_ui, {}, "/UPDATE /ARGS"},
        {InstallMode::passive, {"a b", "/c"}, R"(/P /UPDATE /R /ARGS "a b" "/c")"},
    };
    for (const auto& c : cases) {
        const auto list = nsis_installer_arguments(c.mode, c.args);
        EXPECT_EQ(join_installer_arguments(list), c.line);
    }
    // The escaped arguments stay one element each, whatever they contain.
    const Args spaced = {"a b"};
    EXPECT_EQ(nsis_installer_arguments(InstallMode::basic_ui, spaced),
              (Args{"/UPDATE", "/ARGS", R"("a b")"}));
}

TEST(InstallerArgs, MsiListForEachMode) {
    const std::string path = R"(C:\Temp\q\quorvel-read-setup.msi)";
    struct Case {
        InstallMode mode;
        Args args;
        Args expected;
    };
    const Case cases[] = {
        {InstallMode::passive, {"--hidden"},
         {"/i", path, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="--hidden")"}},
        {InstallMode::quiet, {},
         {"/i", path, "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="")"}},
        {InstallMode::basic_ui, {"--hidden", "-x=a b", R"(say "hi")"},
         {"/i", path, "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True",
          R"(LAUNCHAPPARGS="--hidden -x=""a b"" ""say ""hi""""")"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msi_installer_arguments(c.mode, path, c.args), c.expected);
    }
}

TEST(InstallerArgs, MsiexecPathFollowsTheSystemRoot) {
    struct Case {
        std::optional<std::string_view> systemroot;
        std::string_view path;
    };
    const Case cases[] = {
        {std::nullopt, "msiexec.exe"},
        {"", "msiexec.exe"},
        {R"(C:\Windows)", R"(C:\Windows\System32\msiexec.exe)"},
        {R"(D:\WINNT\)", R"(D:\WINNT\System32\msiexec.exe)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msiexec_path(c.systemroot), c.path) << c.systemroot.value_or("(unset)");
    }
}

TEST(InstallerArgs, JoinUsesSingleSpacesAndKeepsEmptyElements) {
    EXPECT_EQ(join_installer_arguments(Args{}), "");
    EXPECT_EQ(join_installer_arguments(Args{"a"}), "a");
    EXPECT_EQ(join_installer_arguments(Args{"a", "b c", "d"}), "a b c d");
    EXPECT_EQ(join_installer_arguments(Args{"", "b"}), " b");
}

}  // namespace
}  // namespace quorvel
