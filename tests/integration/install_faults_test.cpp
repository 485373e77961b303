// Installing when the file system will not play along: no temporary folder
// can be made, the program's folder may not be written, no file can be
// opened beside the program, or the disk takes only some of the new program. Every case must fail and keep the old
// program exactly as it was, with nothing left behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "platform/linux/private_directory.h"
#include "platform/linux/self_replace_installer.h"
#include "update/package.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using Folder = test_support::TempFolder;
using test_support::read_file_bytes;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

Installer elf(std::size_t size) {
    std::string bytes = std::string("\x7f" "ELF", 4) + std::string(size, 'n');
    return {PackageKind::linux_executable, {bytes.begin(), bytes.end()}};
}

// Sets a resource limit's soft value for the life of the object.
class LimitFor {
public:
    LimitFor(int resource, rlim_t soft) : resource_(resource) {
        ok_ = ::getrlimit(resource, &saved_) == 0;
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ok_ && ::setrlimit(resource, &lowered) == 0;
    }
    ~LimitFor() {
        if (ok_) ::setrlimit(resource_, &saved_);
    }
    LimitFor(const LimitFor&) = delete;
    LimitFor& operator=(const LimitFor&) = delete;
    bool ok() const { return ok_; }

private:
    int resource_;
    rlimit saved_{};
    bool ok_ = false;
};

// The lowest free descriptor number: a limit of that many leaves none to open.
rlim_t lowest_free_descriptor() {
    const int probe = ::dup(0);
    ::close(probe);
    return static_cast<rlim_t>(probe);
}

TEST(InstallFaults, TheOldProgramSurvivesEveryFailedReplacement) {
    // A file-size limit makes writes fail with EFBIG; the signal it would
    // otherwise send is ignored meanwhile.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct Case {
        std::string name;
        std::function<std::optional<LimitFor>()> fault;  // nothing when the fault could not be set up
        std::string error;
    };
    const Case cases[] = {
        {"no descriptor left for the new file",
         [] { return std::optional<LimitFor>(std::in_place, RLIMIT_NOFILE, lowest_free_descriptor()); },
         "cannot create a file beside the program"},
        {"the disk takes only some of the new program",
         [] { return std::optional<LimitFor>(std::in_place, RLIMIT_FSIZE, 4096); }, "cannot write the new program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const fs::path program = folder.path() / "quorvel-read";
        std::ofstream(program) << "old program";
        ::chmod(program.c_str(), 0755);
        const auto before = names_in(folder.path());

        SelfReplaceInstaller installer(program);
        Outcome installed;
        {
            auto fault = c.fault();
            ASSERT_TRUE(fault && fault->ok());
            installed = installer.install(elf(64 * 1024));
        }
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().message.find(c.error), std::string::npos) << installed.error().message;
        EXPECT_EQ(read_file_bytes(program), "old program");
        EXPECT_EQ(names_in(folder.path()), before) << "the half-written file is removed";

        // With the fault gone the same installer works.
        ASSERT_TRUE(installer.install(elf(64 * 1024)).has_value());
        EXPECT_EQ(read_file_bytes(program).size(), 4u + 64 * 1024);
    }
    std::signal(SIGXFSZ, previous_handler);
}

// A program in a folder its user may not write (a copy installed for the
// whole machine): the replacement is refused and the old program stays.
// The tests run as root, whom no folder refuses, so the install runs in a
// child that has become an ordinary user.
TEST(InstallFaults, AFolderTheUserMayNotWriteKeepsTheOldProgram) {
    Folder folder;
    const fs::path program = folder.path() / "quorvel-read";
    std::ofstream(program) << "old program";
    ::chmod(program.c_str(), 0755);
    ::chmod(folder.path().c_str(), 0755);
    const auto before = names_in(folder.path());

    // Its owner may replace it, and so the updater may offer updates.
    EXPECT_EQ(SelfReplaceInstaller(program).updated_by(), UpdatedBy::itself);

    enum : int { refused = 0, replaced = 1, no_user = 2, offered = 3 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(no_user);
        }
        SelfReplaceInstaller installer(program);
        // The updater asks this first: such a copy never announces an update.
        if (installer.updated_by() == UpdatedBy::itself) ::_exit(offered);
        const Outcome installed = installer.install(elf(4096));
        ::_exit(installed.has_value() ? replaced : refused);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), no_user) << "could not become an ordinary user";
    ASSERT_NE(WEXITSTATUS(status), offered) << "the installer claims it can replace a program it may not";
    EXPECT_EQ(WEXITSTATUS(status), refused) << "an ordinary user replaced a program in a folder it may not write";
    EXPECT_EQ(read_file_bytes(program), "old program");
    EXPECT_EQ(names_in(folder.path()), before);
}

// The installer file of the packaged builds goes to a fresh folder under
// the temporary folder; when none can be made, nothing is written anywhere.
TEST(InstallFaults, NoTemporaryFolderMeansNoInstallerFile) {
    Folder folder;
    const fs::path not_a_folder = folder.path() / "plain-file";
    std::ofstream(not_a_folder) << "x";
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> saved_tmpdir = saved ? std::optional<std::string>(saved) : std::nullopt;

    const std::string exe = "MZ installer";
    const Installer installer{PackageKind::nsis, {exe.begin(), exe.end()}};
    for (const fs::path& tmpdir : {not_a_folder, folder.path() / "missing", not_a_folder / "below-a-file"}) {
        SCOPED_TRACE(tmpdir.string());
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        const auto written = write_installer_file(installer, make_private_directory);
        EXPECT_FALSE(written.has_value()) << written->string();
    }
    if (saved_tmpdir) {
        ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"plain-file"});
}

// The installer's folder is the user's alone from the moment it exists,
// whatever the umask would have allowed.
TEST(InstallFaults, InstallerFolderIsPrivateUnderAnyUmask) {
    Folder folder;
    const std::string exe = "MZ installer";
    const Installer installer{PackageKind::nsis, {exe.begin(), exe.end()}};
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const auto dir = folder.path() / ("made-" + std::to_string(mask));
        const mode_t saved = ::umask(mask);
        const auto made = make_private_directory(dir);
        ::umask(saved);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        EXPECT_TRUE(*made);
        struct stat info {};
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        const auto again = make_private_directory(dir);
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(*again) << "a name already taken is reported, not reused";
    }
    const char* saved_tmpdir = std::getenv("TMPDIR");
    const std::string restore = saved_tmpdir ? saved_tmpdir : "";
    ::setenv("TMPDIR", folder.path().c_str(), 1);
    const auto written = write_installer_file(installer, make_private_directory);
    if (saved_tmpdir) ::setenv("TMPDIR", restore.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_TRUE(written.has_value()) << written.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(written->parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quorvel::gtk
