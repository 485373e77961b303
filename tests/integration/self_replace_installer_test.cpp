/*
 * Installs an update over a program file in a temporary folder and checks what is left on disk.
 * The elf helper builds a small package that starts with the ELF magic. One test follows a
 * successful replacement through content, mode and folder listing. The other tries a wrong package
 * kind and two missing targets, then shows that the old program is untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/linux/self_replace_installer.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using Folder = test_support::TempFolder;
using test_support::read_file_bytes;

// The literal is split because E is a hex digit and would otherwise be taken into the \x7f escape.
Installer elf(const std::string& body) {
    const std::string bytes = std::string("\x7f" "ELF", 4) + body;
    return {PackageKind::linux_executable, {bytes.begin(), bytes.end()}};
}

TEST(SelfReplaceInstaller, ReplacesTheProgramKeepingItsModeAndLeavesNothingBehind) {
    Folder folder;
    const fs::path program = folder.path() / "quorvel-read";
    std::ofstream(program) << "old program";
    ::chmod(program.c_str(), 0750);

    SelfReplaceInstaller installer(program);
    ASSERT_TRUE(installer.install(elf("new program")).has_value());

    EXPECT_EQ(read_file_bytes(program), std::string("\x7f" "ELF", 4) + "new program");
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission and set-id bits.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    // One entry means only the program: no temporary or backup file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(SelfReplaceInstaller, RefusesWhatItCannotInstallAndKeepsTheOldProgram) {
    Folder folder;
    const fs::path program = folder.path() / "quorvel-read";
    std::ofstream(program) << "old program";

    const std::string exe = "MZ windows installer";
    const Installer windows{PackageKind::nsis, {exe.begin(), exe.end()}};
    EXPECT_FALSE(SelfReplaceInstaller(program).install(windows).has_value());
    // Here the parent folder is missing; in the next call the folder exists but the program does
    // not.
    EXPECT_FALSE(SelfReplaceInstaller(folder.path() / "gone" / "quorvel-read").install(elf("x")).has_value());
    EXPECT_FALSE(SelfReplaceInstaller(folder.path() / "missing").install(elf("x")).has_value());

    EXPECT_EQ(read_file_bytes(program), "old program");
    // Still one entry, so the refused calls created neither gone nor missing.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvel::gtk
