#include <gtest/gtest.h>

#include "app/page_windows.h"

namespace quorvel {
namespace {

TEST(DecideNewWindow, PopUpsOpenAsOurWindowsLinksOnTheDesktopOtherwiseNothing) {
    using enum NewWindowAction;
    using enum NewWindowOrigin;
    struct Case {
        NewWindowOrigin origin;
        const char* address;
        NewWindowAction action;
    };
    const Case cases[] = {
        {script, "https://accounts.example.test/sign-in?state=1", open_page_window},
        {script, "http://127.0.0.1:8080/", open_page_window},
        {script, "about:blank", open_page_window},
        {script, "", open_page_window},
        {script, "javascript:alert(1)", refuse},
        {script, "file:///etc/passwd", refuse},
        {script, "data:text/html,<b>x</b>", refuse},
        {script, "about:config", refuse},
        {link_click, "https://help.example.test/article#part", hand_to_desktop},
        {link_click, "HTTPS://HELP.EXAMPLE.TEST/", hand_to_desktop},
        {link_click, "http://[::1]:8000/x", hand_to_desktop},
        {link_click, "about:blank", refuse},
        {link_click, "", refuse},
        {link_click, "javascript:alert(1)", refuse},
        {link_click, "JavaScript:alert(1)", refuse},
        {link_click, "file:///etc/passwd", refuse},
        {link_click, "mailto:someone@example.test", hand_to_desktop},
        {link_click, "MAILTO:someone@example.test?subject=Hi%20there", hand_to_desktop},
        {link_click, "mailto:", refuse},
        {link_click, "mailto:a@example.test\nb", refuse},
        {script, "mailto:someone@example.test", refuse},
        {link_click, "ms-settings:network", refuse},
        {link_click, "https:relative", refuse},
        {link_click, "https:///no-host", refuse},
        {link_click, "https://user@example.test/", refuse},
        {link_click, "https://example.test/a b", refuse},
        {link_click, "https://example.test/\n", refuse},
        {link_click, "httpsx://example.test/", refuse},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decide_new_window(c.origin, c.address), c.action)
            << (c.origin == script ? "script " : "link ") << c.address;
    }
}

TEST(NewWindowOrigin, OnlyAnUnnamedPlainUserRequestIsALink) {
    using enum NewWindowOrigin;
    struct Case {
        bool user_initiated;
        const char* name;
        bool features;
        NewWindowOrigin origin;
    };
    const Case cases[] = {
        {true, "", false, link_click},
        {true, "_blank", false, link_click},
        {true, "signin", false, script},
        {true, "", true, script},
        {true, "_blank", true, script},
        {false, "", false, script},
        {false, "signin", true, script},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(new_window_origin(c.user_initiated, c.name, c.features), c.origin)
            << c.user_initiated << " '" << c.name << "' " << c.features;
    }
}

}  // namespace
}  // namespace quorvel
