// Portals name a program outside a sandbox by the application id it
// registers, and look its desktop file up by that name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/wayland/wayland_reading_facilities.h"

namespace quorvel::gtk {
namespace {

TEST(PortalApplicationId, IsTheBaseNameOfTheInstalledDesktopFile) {
    const std::filesystem::path resources = QUORVEL_RESOURCES_DIR "/linux";
    const std::string id = portal_application_id;
    EXPECT_TRUE(std::filesystem::is_regular_file(resources / (id + ".desktop"))) << id;
    std::ifstream metainfo(resources / (id + ".metainfo.xml"));
    ASSERT_TRUE(metainfo) << id;
    std::stringstream text;
    text << metainfo.rdbuf();
    EXPECT_NE(text.str().find("<launchable type=\"desktop-id\">" + id + ".desktop</launchable>"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::gtk
