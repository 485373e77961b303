// The real NSIS installer, packaging a recorder that stands in for the
// program (release 1 and release 2 differ in their bytes and tags): a
// silent first install, then an update over a copy that is still running,
// as the updater starts it.
#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <string>
#include <vector>

#include "update/installer_args.h"
#include "update_test_support.h"

namespace quorvel::win {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr wchar_t uninstall_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvel Read";

fs::path known_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
    CoTaskMemFree(path);
    return out;
}

fs::path install_folder() { return known_folder(FOLDERID_LocalAppData) / "Programs" / "Quorvel Read"; }
fs::path installed_program() { return install_folder() / "quorvel-read.exe"; }
fs::path shortcut() { return known_folder(FOLDERID_Programs) / "Quorvel Read.lnk"; }

constexpr wchar_t run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool run_value_exists() {
    return RegGetValueW(HKEY_CURRENT_USER, run_key, L"Quorvel Read", RRF_RT_REG_SZ, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

bool uninstall_entry_exists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, uninstall_key, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Runs a setup program to its end; its exit code, or nullopt on a hang.
std::optional<DWORD> run(const fs::path& program, const std::string& parameters) {
    const Handle process = start_process(program, parameters);
    EXPECT_TRUE(process) << "cannot start " << program.string();
    return wait_for_exit(process, 120s);
}

class NsisInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(install_folder().empty());
        remove_installation();
    }
    void TearDown() override { remove_installation(); }

    // Leaves the prefix as the test found it, whatever the installer did.
    static void remove_installation() {
        std::error_code ignored;
        fs::remove_all(install_folder(), ignored);
        fs::remove(shortcut(), ignored);
        RegDeleteKeyW(HKEY_CURRENT_USER, uninstall_key);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, L"Quorvel Read");
    }

    static fs::path setup(int release) { return own_folder() / ("stand-in-setup-" + std::to_string(release) + ".exe"); }
    static fs::path program(int release) {
        return own_folder() / ("stand_in_program_" + std::to_string(release) + ".exe");
    }

    TempFolder records_{L"quorvel-records-"};
    fs::path record_ = records_.path() / "launches.txt";
    ScopedVariable record_variable_{L"QUORVEL_TEST_RECORD", record_.native()};
};

TEST_F(NsisInstallerTest, SilentInstallPutsEverythingInPlaceAndStartsNothing) {
    ASSERT_EQ(run(setup(1), "/S"), DWORD{0});

    EXPECT_EQ(read_bytes(installed_program()), read_bytes(program(1)));
    EXPECT_TRUE(fs::exists(install_folder() / "uninstall.exe"));
    EXPECT_TRUE(fs::exists(shortcut())) << shortcut().string();
    EXPECT_TRUE(uninstall_entry_exists());
    // Without "/R" nothing is started: a start would have been recorded
    // long before the uninstaller has finished below.
    // The program's start-at-login entry goes with it.
    const std::wstring command = L"\"" + installed_program().native() + L"\" --hidden";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, run_key, L"Quorvel Read", REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    const fs::path uninstaller = install_folder() / "uninstall.exe";
    ASSERT_EQ(run(uninstaller, "/S _?=" + to_utf8(install_folder().native())), DWORD{0});
    EXPECT_FALSE(fs::exists(installed_program()));
    EXPECT_FALSE(fs::exists(shortcut()));
    EXPECT_FALSE(uninstall_entry_exists());
    EXPECT_FALSE(run_value_exists());
    EXPECT_TRUE(read_launches(record_).empty()) << read_launches(record_).front().command_line;
}

TEST_F(NsisInstallerTest, UpdateReplacesARunningCopyAndStartsItWithTheGivenArguments) {
    ASSERT_EQ(run(setup(1), "/S"), DWORD{0});
    ASSERT_EQ(read_bytes(installed_program()), read_bytes(program(1)));

    // The copy being updated is still ending when the installer starts.
    Handle running;
    {
        ScopedVariable linger(L"QUORVEL_TEST_LINGER_MS", L"2500");
        running = start_process(installed_program(), "--hidden");
        ASSERT_TRUE(running);
    }
    ASSERT_EQ(wait_for_launches(record_, 1).size(), 1u);

    // What the updater passes for a copy started with "--hidden".
    const std::vector<std::string> hidden = {"--hidden"};
    const std::string parameters = join_installer_arguments(nsis_installer_arguments(InstallMode::passive, hidden));
    ASSERT_EQ(parameters, "/P /UPDATE /R /ARGS --hidden");
    ASSERT_EQ(run(setup(2), parameters), DWORD{0});

    EXPECT_EQ(wait_for_exit(running, 10s), DWORD{0});
    EXPECT_EQ(read_bytes(installed_program()), read_bytes(program(2)));
    auto launches = wait_for_launches(record_, 2);
    ASSERT_EQ(launches.size(), 2u) << "the updated program was not started";
    EXPECT_EQ(launches[1].tag, "release 2");
    EXPECT_EQ(launches[1].parameters(), "--hidden");
    const auto restarted = launches[1].args();
    EXPECT_EQ(std::vector<std::string>(restarted.begin() + 1, restarted.end()), hidden);

    // Arguments that need quoting come back exactly as they were.
    const std::vector<std::string> awkward = {"--hidden", "two words", "a/b", "say \"hi\"", ""};
    ASSERT_EQ(run(setup(2), join_installer_arguments(nsis_installer_arguments(InstallMode::quiet, awkward))),
              DWORD{0});
    launches = wait_for_launches(record_, 3);
    ASSERT_EQ(launches.size(), 3u);
    const auto args = launches[2].args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), awkward);
}

}  // namespace
}  // namespace quorvel::win
