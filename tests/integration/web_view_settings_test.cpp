#include "platform/linux/gtk/web_view_settings.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace quorvel::gtk {
namespace {

constexpr const char* renderer_switch = "WEBKIT_DISABLE_DMABUF_RENDERER";

TEST(UnusedRendererOff, TurnsTheRendererOffWhileHeldAndKeepsWhatTheUserSet) {
    struct Case {
        const char* users;   // nullptr: the user set nothing
        const char* while_held;
    };
    for (const Case& c : {Case{nullptr, "1"}, Case{"0", "0"}, Case{"1", "1"}, Case{"", ""}}) {
        SCOPED_TRACE(c.users != nullptr ? c.users : "(unset)");
        if (c.users != nullptr) {
            g_setenv(renderer_switch, c.users, TRUE);
        } else {
            g_unsetenv(renderer_switch);
        }
        {
            const UnusedRendererOff renderer_off;
            EXPECT_STREQ(g_getenv(renderer_switch), c.while_held);
        }
        EXPECT_STREQ(g_getenv(renderer_switch), c.users);
    }
    g_unsetenv(renderer_switch);
}

}  // namespace
}  // namespace quorvel::gtk
