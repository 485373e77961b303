#include <gtest/gtest.h>

#include "app/navigation_policy.h"

namespace quorvel {
namespace {

constexpr std::string_view reader = "https://read.example.test/app/";
constexpr std::string_view sign_in = "https://accounts.example.test/login?state=4";

TEST(SameOrigin, SchemeHostAndPortDecide) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"https://read.example.test/app/", "https://read.example.test/other?x=1#y", true},
        {"https://read.example.test/", "HTTPS://READ.EXAMPLE.TEST:443/", true},
        {"http://127.0.0.1/", "http://127.0.0.1:80/x", true},
        {"https://127.0.0.1:47101/", "https://127.0.0.1:47101/page.html", true},
        {"https://127.0.0.1:47101/", "https://localhost:47101/", false},
        {"https://127.0.0.1:47101/", "https://127.0.0.1:47102/", false},
        {"https://read.example.test/", "http://read.example.test/", false},
        {"https://read.example.test/", "https://evil.read.example.test/", false},
        {"https://read.example.test/", "https://read.example.test.evil.test/", false},
        {"https://read.example.test/", "https://user@read.example.test/", false},
        {"https://[::1]:8443/", "https://[::1]:8443/a", true},
        {"https://read.example.test/", "about:blank", false},
        {"https://read.example.test/", "", false},
        {"", "", false},
        {"quorvel://local/", "quorvel://local/", false},
        {"data:text/html,x", "data:text/html,x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(BridgeMayReach, OnlyTheReaderPagesOrigin) {
    struct Case {
        std::string_view page;
        bool reached;
    };
    const Case cases[] = {
        {"https://read.example.test/app/", true},
        {"https://read.example.test/app/#chapter-2", true},
        {"https://read.example.test/signed-in?code=7", true},
        {"https://accounts.example.test/login", false},
        {"https://read.example.test:8443/app/", false},
        {"http://read.example.test/app/", false},
        {"https://quorvel.localhost/", false},
        {"quorvel://local/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(bridge_may_reach(c.page, reader), c.reached) << c.page;
}

TEST(DecideNavigation, TheReaderPageStaysTheReaderPage) {
    using enum NavigationAction;
    using enum NavigationCause;
    struct Case {
        std::string_view address;
        std::string_view current;
        NavigationCause cause;
        bool gesture;
        NavigationAction action;
    };
    const Case cases[] = {
        // The program's own loads, the local content included.
        {reader, "about:blank", program, true, load},
        {"https://quorvel.localhost/", reader, program, true, load},
        // On the reader page's origin, however it is reached.
        {"https://read.example.test/library", reader, link, true, load},
        {"https://read.example.test/library", reader, script, false, load},
        {"https://READ.example.test:443/x", sign_in, redirect, false, load},
        {"https://read.example.test/callback?code=1", sign_in, link, true, load},
        // The user leaves the reader page for another site: the browser.
        {"https://help.example.test/articles/7?from=reader#top", reader, link, true, hand_to_desktop},
        {"https://read.example.test:8443/", reader, link, true, hand_to_desktop},
        {"http://read.example.test/", reader, link, true, hand_to_desktop},
        {"https://help.example.test/", "https://quorvel.localhost/", link, true, hand_to_desktop},
        {"https://help.example.test/", "about:blank", link, true, hand_to_desktop},
        {"https://user@help.example.test/", reader, link, true, refuse},
        // A sign-in passing through another site by redirects, or started
        // by the page's script, stays in the window.
        {sign_in, reader, redirect, false, load},
        {sign_in, reader, redirect, true, load},
        {sign_in, reader, script, false, load},
        {sign_in, reader, script, true, load},
        // The user's clicks on the sign-in's own pages, and on to another
        // provider, belong to the sign-in.
        {"https://accounts.example.test/forgot", sign_in, link, true, load},
        {"https://id.other.test/federated", sign_in, link, true, load},
        // Mail goes to the desktop's handler, on a user's gesture only.
        {"mailto:help@example.test?subject=Reading", reader, link, true, hand_to_desktop},
        {"MailTo:help@example.test", reader, script, true, hand_to_desktop},
        {"mailto:help@example.test", reader, script, false, refuse},
        {"mailto:help@example.test", reader, redirect, false, refuse},
        {"mailto:", reader, link, true, refuse},
        // The program's local content is not the page's to reach.
        {"quorvel://local/", reader, link, true, refuse},
        {"QUORVEL:index.html", reader, script, false, refuse},
        {"https://quorvel.localhost/", reader, link, true, refuse},
        {"https://quorvel.localhost/index.html", reader, script, false, refuse},
        {"https://quorvel.localhost/", reader, redirect, false, refuse},
        // The engine's own documents load in place.
        {"about:blank", reader, script, false, load},
        {"about:srcdoc", reader, script, false, load},
        {"blob:https://read.example.test/5d0c", reader, script, false, load},
        {"data:text/html,<p>x</p>", reader, script, false, load},
        // Every other scheme: nothing, and the page stays.
        {"file:///etc/passwd", reader, link, true, refuse},
        {"made-up-scheme://open?x=1", reader, link, true, refuse},
        {"made-up-scheme://open?x=1", reader, script, false, refuse},
        {"ms-settings:network", reader, link, true, refuse},
        {"tel:+15550100", reader, link, true, refuse},
        {"ftp://files.example.test/", reader, link, true, refuse},
        {"", reader, script, false, refuse},
        {"no-scheme-at-all", reader, link, true, refuse},
        {"https:///no-host", reader, script, false, refuse},
    };
    const NavigationOrigins windows_origins{reader, "https://quorvel.localhost"};
    const NavigationOrigins linux_origins{reader, "quorvel:"};
    for (const Case& c : cases) {
        const Navigation navigation{c.address, c.current, c.cause, c.gesture};
        const NavigationAction action = decide_navigation(navigation, windows_origins);
        EXPECT_EQ(action, c.action) << c.address << " from " << c.current << " cause "
                                    << static_cast<int>(c.cause) << " gesture " << c.gesture;
        // The two local contents differ only where their own addresses are.
        const bool local = c.address.find("quorvel") != std::string_view::npos ||
                           c.current.find("quorvel") != std::string_view::npos;
        if (!local) {
            EXPECT_EQ(decide_navigation(navigation, linux_origins), action) << c.address;
        }
    }
}

TEST(DecideNavigation, EachLocalContentRefusesOnlyItsOwnAddresses) {
    using enum NavigationAction;
    const NavigationOrigins windows_origins{reader, "https://quorvel.localhost"};
    const NavigationOrigins linux_origins{reader, "quorvel:"};
    const Navigation scheme{"quorvel://local/", reader, NavigationCause::script, false};
    const Navigation web{"https://quorvel.localhost/", reader, NavigationCause::script, false};
    // Another program's scheme is refused anyway; the other origin is just
    // another site.
    EXPECT_EQ(decide_navigation(scheme, linux_origins), refuse);
    EXPECT_EQ(decide_navigation(scheme, windows_origins), refuse);
    EXPECT_EQ(decide_navigation(web, windows_origins), refuse);
    EXPECT_EQ(decide_navigation(web, linux_origins), load);
}

TEST(DecideDownload, OnlyWebAddressesLeaveAndNothingIsSaved) {
    using enum NavigationAction;
    struct Case {
        std::string_view address;
        NavigationAction action;
    };
    const Case cases[] = {
        {"https://read.example.test/files/setup.exe", hand_to_desktop},
        {"http://127.0.0.1:8000/install.sh", hand_to_desktop},
        {"HTTPS://downloads.example.test/a.zip?x=1", hand_to_desktop},
        {"blob:https://read.example.test/5d0c", refuse},
        {"data:application/octet-stream;base64,AAAA", refuse},
        {"file:///home/user/.bashrc", refuse},
        {"quorvel://local/index.html", refuse},
        {"https://downloads.example.test/a b.exe", refuse},
        {"", refuse},
    };
    for (const Case& c : cases) EXPECT_EQ(decide_download(c.address), c.action) << c.address;
}

}  // namespace
}  // namespace quorvel
