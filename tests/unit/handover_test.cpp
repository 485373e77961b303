#include <gtest/gtest.h>

#include "app/handover.h"

namespace quorvel {
namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

TEST(Handover, NamesDeriveFromTheIdentifier) {
    const auto names = instance_names("app.quorvelread.desktop");
    EXPECT_EQ(names.lock, "app.quorvelread.desktop-sim");
    EXPECT_EQ(names.channel, "app.quorvelread.desktop-sic");
    EXPECT_EQ(names.window, "app.quorvelread.desktop-siw");
}

TEST(Handover, PayloadIsTheDirectoryThenEachArgumentAfterANul) {
    EXPECT_EQ(build_handover_payload("/home/u", Args{"/usr/bin/quorvel-read"}), "/home/u\0/usr/bin/quorvel-read"s);
    EXPECT_EQ(build_handover_payload("", Args{"q", "--hidden", ""}), "\0q\0--hidden\0"s);
    EXPECT_EQ(build_handover_payload("/d", Args{}), "/d");
}

TEST(Handover, ReadsEachLayout) {
    struct Case {
        std::uint32_t layout;
        std::string payload;
        std::string directory;
        Args args;
    };
    const Case cases[] = {
        {0x607, "/home/u\0/usr/bin/quorvel-read"s, "/home/u", {"/usr/bin/quorvel-read"}},
        {0x607, "/d\0q\0--hidden\0x y"s, "/d", {"q", "--hidden", "x y"}},
        {0x607, "/h\xC3\xB6me\0\xE2\x9C\x93"s, "/h\xC3\xB6me", {"\xE2\x9C\x93"}},
        {0x607, "/d\0q\0"s, "/d", {"q", ""}},                     // trailing NUL: one empty argument
        {0x607, "/only/a/directory", "/only/a/directory", {}},  // no NUL at all
        {0x607, "", "", {}},
        {0x607, "/d\xFF\0a\xE2\x9C"s, "/d\xEF\xBF\xBD", {"a\xEF\xBF\xBD"}},  // invalid UTF-8 replaced
        {0x607, "\xED\xA0\x80\0\xC0\xAF"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {0x606, "/d|q|--hidden", "/d", {"q", "--hidden"}},
        {0x606, "/d|q\0ignored|after"s, "/d", {"q"}},
        {0x606, "/d", "/d", {}},
        {0x606, "/d\xFF|\xE2\x9C|ok\0\xFF"s, "/d\xEF\xBF\xBD", {"\xEF\xBF\xBD", "ok"}},  // replaced too
    };
    for (const auto& c : cases) {
        const auto handover = read_handover_payload(c.layout, c.payload);
        ASSERT_TRUE(handover.has_value());
        EXPECT_EQ(handover->working_directory, c.directory) << ::testing::PrintToString(c.payload);
        EXPECT_EQ(handover->args, c.args) << ::testing::PrintToString(c.payload);
    }
    // A round trip through both ends.
    const Args args{"/usr/bin/quorvel-read", "--hidden", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"};
    const auto back = read_handover_payload(0x607, build_handover_payload("/w d", args));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->working_directory, "/w d");
    EXPECT_EQ(back->args, args);
}

TEST(Handover, OtherLayoutsCarryNothing) {
    for (const std::uint32_t layout : {0u, 0x605u, 0x608u, 0xFFFFFFFFu})
        EXPECT_FALSE(read_handover_payload(layout, "/d\0q"s).has_value()) << layout;
}

}  // namespace
}  // namespace quorvel
