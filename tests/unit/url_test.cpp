/*
 * Pins down which addresses Url::parse accepts and how it splits them. One table pairs usable
 * addresses with the parts expected from them, the other lists strings that must come back as an
 * error.
 */
#include <gtest/gtest.h>

#include "app/url.h"

namespace quorvel {
namespace {

TEST(Url, SplitsUsableAddresses) {
    // The expected parts are normalised: scheme and host in lower case, port 443 filled in for
    // https, path "/" when none is given. IPv6 hosts keep their brackets, and #frag shows up in
    // neither path nor query.
    struct Case {
        std::string_view text;
        std::string_view scheme, host;
        std::uint16_t port;
        std::string_view path, query;
    };
    const Case cases[] = {
        {"https://read.quorvel.app/", "https", "read.quorvel.app", 443, "/", ""},
        {"HTTPS://Updates.Quorvel.App/latest.json", "https", "updates.quorvel.app", 443, "/latest.json", ""},
        {"http://127.0.0.1:47100", "http", "127.0.0.1", 47100, "/", ""},
        {"https://[::1]:8443/a/b?x=1#frag", "https", "[::1]", 8443, "/a/b", "x=1"},
        {"https://[2001:DB8::A]/", "https", "[2001:db8::a]", 443, "/", ""},
        {"http://[::ffff:127.0.0.1]:80", "http", "[::ffff:127.0.0.1]", 80, "/", ""},
    };
    for (const auto& c : cases) {
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().message;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query);
        EXPECT_EQ(url->text, c.text);
    }
}

TEST(Url, RefusesWhatCannotBeUsed) {
    // Ports 0 and 65536 sit just outside the usable range of 1 to 65535.
    for (const std::string_view text : {"", "read.quorvel.app/", "ftp://host/", "file:///etc/passwd", "https:///x",
                                        "https://user@host/", "https://host:0/", "https://host:65536/",
                                        "https://host:x/", "https://ho st/", "https://[::1/", "https://host\n/",
                                        // Brackets hold an IPv6 address or nothing usable.
                                        "https://[]/", "https://[e-]/", "https://[localhost]/", "https://[::1%25lo]/",
                                        "https://[::1]x/"}) {
        EXPECT_FALSE(Url::parse(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace quorvel
