// What the launcher relies on: where the program sits behind it, which
// command a start-at-login entry names, and a look at the instance lock
// that never keeps it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/handover.h"
#include "platform/linux/handover_client.h"
#include "platform/linux/program_layout.h"
#include "platform/linux/single_instance.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because an ofstream does not create them. The chmod sets the exact
// mode whatever the umask is. A failed ASSERT leaves only this helper, so the calling test carries
// on with its failure recorded.
void make_file(const fs::path& path, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(LauncherLayout, TheProgramSitsInLibexecUnderTheLaunchersName) {
    // The launcher's file name is used twice, as folder and as program, under the libexec that
    // sits beside its bin. The second pair has another prefix and another name, so neither part
    // can be a constant.
    EXPECT_EQ(program_behind_launcher("/usr/bin/quorvel-read"), fs::path("/usr/libexec/quorvel-read/quorvel-read"));
    EXPECT_EQ(program_behind_launcher("/home/u/build/bin/quorvel-read-demo"),
              fs::path("/home/u/build/libexec/quorvel-read-demo/quorvel-read-demo"));
}

TEST(LauncherLayout, EntriesRunTheLauncherOnlyWhereOneStartsThisProgram) {
    struct Case {
        const char* what;
        const char* program;           // under the folder
        const char* launcher;          // made under the folder, or null
        mode_t launcher_mode;
        bool launcher_expected;
    };
    // The first row is the good layout and the others each spoil it. In the fourth,
    // bin/quorvel-read would start libexec/quorvel-read/quorvel-read, not the program under
    // libexec/other, so the entry must name the program itself.
    const Case cases[] = {
        {"installed layout", "libexec/quorvel-read/quorvel-read", "bin/quorvel-read", 0755, true},
        {"no launcher", "libexec/quorvel-read/quorvel-read", nullptr, 0, false},
        {"launcher not executable", "libexec/quorvel-read/quorvel-read", "bin/quorvel-read", 0644, false},
        {"another program's folder", "libexec/other/quorvel-read", "bin/quorvel-read", 0755, false},
        {"not under libexec", "lib/quorvel-read/quorvel-read", "bin/quorvel-read", 0755, false},
        {"a copy on its own", "Downloads/quorvel-read", "bin/quorvel-read", 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each row, so a launcher made for one cannot be found by the next.
        test_support::TempFolder folder;
        const fs::path program = folder.path() / c.program;
        make_file(program, 0755);
        if (c.launcher != nullptr) make_file(folder.path() / c.launcher, c.launcher_mode);
        const fs::path expected = c.launcher_expected ? folder.path() / c.launcher : program;
        EXPECT_EQ(launch_command_path(program), expected);
    }
}

TEST(LauncherLayout, LookingAtTheLockNeverKeepsIt) {
    test_support::TempFolder folder;
    const InstanceNames names = instance_names("app.quorvelread.test");
    // Asked before anything has run here: an unclaimed lock reads as not held.
    EXPECT_FALSE(running_copy_holds_lock(folder.path(), names));

    // Still free for the program that starts next.
    InstanceCheck first = InstanceCheck::run(folder.path(), names);
    ASSERT_TRUE(first.owner.has_value());
    EXPECT_FALSE(first.second_copy);
    EXPECT_TRUE(running_copy_holds_lock(folder.path(), names));

    // Dropping the owner gives the lock up while this process lives on.
    first.owner.reset();
    EXPECT_FALSE(running_copy_holds_lock(folder.path(), names));
}

}  // namespace
}  // namespace quorvel::gtk
