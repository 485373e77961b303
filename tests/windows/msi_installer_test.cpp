// The MSI package through Wine's msiexec, packaging a recorder that stands
// in for the program (release 1 and release 2 differ in their bytes, tags
// and versions): a quiet install for the machine and its removal, then an
// update as the updater starts it, which replaces the older version and
// starts the program again with the given arguments; and the launch
// condition that asks for the WebView2 Runtime first.
#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <msi.h>
#include <shlobj.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "update/installer_args.h"
#include "update/installer_kind_record.h"
#include "update_test_support.h"

namespace quorvel::win {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr wchar_t uninstall_root[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Where the WebView2 Runtime's installer registers its version, for the
// machine (the 32-bit view) and for the user.
constexpr wchar_t machine_runtime_key[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t user_runtime_key[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

void register_runtime(HKEY root, const wchar_t* key, const std::wstring& version) {
    ASSERT_EQ(RegSetKeyValueW(root, key, L"pv", REG_SZ, version.c_str(),
                              static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

void forget_runtime() {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, machine_runtime_key);
    RegDeleteKeyW(HKEY_CURRENT_USER, user_runtime_key);
}

fs::path install_folder() { return known_folder(FOLDERID_ProgramFiles) / "Quorvel Read"; }
fs::path installed_program() { return install_folder() / "quorvel-read.exe"; }
fs::path shortcut() { return known_folder(FOLDERID_CommonPrograms) / "Quorvel Read.lnk"; }
// Wine's msiexec resolves ProgramMenuFolder to the user's Programs folder
// even for a per-machine package; Windows Installer to the common one.
fs::path wine_shortcut() { return known_folder(FOLDERID_Programs) / "Quorvel Read.lnk"; }
bool shortcut_exists() { return fs::exists(shortcut()) || fs::exists(wine_shortcut()); }
fs::path web_view_profile() { return known_folder(FOLDERID_LocalAppData) / "app.quorvelread.desktop"; }

std::wstring registry_text(HKEY root, const std::wstring& key, const wchar_t* name) {
    wchar_t value[2048] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return {};
    return value;
}

// Apps & features entries of the machine named "Quorvel Read".
struct Entry {
    std::wstring product_code;
    std::wstring version;
};

// The product's name as Windows Installer knows it in one installation
// context; empty when it is not installed there.
std::wstring product_name_in(const std::wstring& product_code, MSIINSTALLCONTEXT context) {
    wchar_t value[256] = {};
    DWORD length = 256;
    if (MsiGetProductInfoExW(product_code.c_str(), nullptr, context, INSTALLPROPERTY_PRODUCTNAME, value, &length) !=
        ERROR_SUCCESS)
        return {};
    return std::wstring(value, length);
}

// What Windows Installer keeps about an installed product.
std::wstring product_info(const std::wstring& product_code, const wchar_t* property) {
    wchar_t value[2048] = {};
    DWORD length = 2048;
    if (MsiGetProductInfoW(product_code.c_str(), property, value, &length) != ERROR_SUCCESS) return {};
    return std::wstring(value, length);
}

std::vector<Entry> machine_entries() {
    std::vector<Entry> out;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstall_root, 0, KEY_READ | KEY_WOW64_64KEY, &root) != ERROR_SUCCESS)
        return out;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring key = std::wstring(uninstall_root) + L"\\" + name;
        if (registry_text(HKEY_LOCAL_MACHINE, key, L"DisplayName") != L"Quorvel Read") continue;
        out.push_back({name, registry_text(HKEY_LOCAL_MACHINE, key, L"DisplayVersion")});
    }
    RegCloseKey(root);
    return out;
}

fs::path msiexec() {
    wchar_t root[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
    return fs::path(to_wide(msiexec_path(length > 0 && length < MAX_PATH
                                             ? std::optional<std::string>(to_utf8(std::wstring(root, length)))
                                             : std::nullopt)));
}

// Runs msiexec to its end; its exit code, or nullopt on a hang.
std::optional<DWORD> run_msiexec(const std::string& parameters) {
    const Handle process = start_process(msiexec(), parameters);
    EXPECT_TRUE(process) << "cannot start " << msiexec().string();
    return wait_for_exit(process, 180s);
}

std::string quoted(const fs::path& path) { return "\"" + to_utf8(path.native()) + "\""; }

class MsiInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(install_folder().empty());
        remove_installation();
        // As on a machine that has it; the launch condition's test says otherwise.
        forget_runtime();
        register_runtime(HKEY_LOCAL_MACHINE, machine_runtime_key, L"120.0.0.0");
    }
    void TearDown() override {
        forget_runtime();
        remove_installation();
        if (made_profile_) {
            std::error_code ignored;
            fs::remove_all(web_view_profile(), ignored);
        }
    }

    // Leaves the prefix as the test found it, whatever the package did.
    static void remove_installation() {
        for (const auto& entry : machine_entries())
            (void)run_msiexec("/x " + to_utf8(entry.product_code) + " /quiet");
        std::error_code ignored;
        fs::remove_all(install_folder(), ignored);
        fs::remove(shortcut(), ignored);
        fs::remove(wine_shortcut(), ignored);
    }

    static fs::path package(int release) { return own_folder() / ("stand-in-" + std::to_string(release) + ".msi"); }
    static fs::path program(int release) {
        return own_folder() / ("stand_in_program_" + std::to_string(release) + ".exe");
    }

    TempFolder records_{L"quorvel-records-"};
    fs::path record_ = records_.path() / "launches.txt";
    ScopedVariable record_variable_{L"QUORVEL_TEST_RECORD", record_.native()};
    bool made_profile_ = false;
};

TEST_F(MsiInstallerTest, QuietInstallPutsEverythingInPlaceAndRemovalKeepsTheUsersProfile) {
    ASSERT_EQ(run_msiexec("/i " + quoted(package(1)) + " /quiet"), DWORD{0});

    EXPECT_EQ(read_bytes(installed_program()), read_bytes(program(1)));
    EXPECT_EQ(read_bytes(install_folder() / "WebView2Loader.dll"),
              read_bytes(own_folder().parent_path().parent_path() / "bin" / "WebView2Loader.dll"));
    // The installed copy knows that its updates come as MSI packages.
    EXPECT_EQ(installer_kind_from_record(read_file(install_folder() / std::string(installer_kind_record_name)),
                                         InstallerKind::nsis),
              InstallerKind::msi);
    EXPECT_TRUE(shortcut_exists()) << shortcut().string();
    const auto entries = machine_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].version, L"0.1.0");
    // Installed for the machine, not for this user only.
    EXPECT_EQ(product_name_in(entries[0].product_code, MSIINSTALLCONTEXT_MACHINE), L"Quorvel Read");
    EXPECT_EQ(product_name_in(entries[0].product_code, MSIINSTALLCONTEXT_USERUNMANAGED), L"");
    // Apps & features shows the program's icon, kept by Windows Installer.
    const std::wstring icon = product_info(entries[0].product_code, INSTALLPROPERTY_PRODUCTICON);
    ASSERT_FALSE(icon.empty()) << "Apps & features shows no icon";
    // The icon as the build gathered it for the package.
    EXPECT_EQ(read_bytes(icon), read_bytes(own_folder() / "update_stand_in_msi_1-files" / "icon.ico"));

    // The web view's profile is the user's data: it stays.
    if (!fs::exists(web_view_profile())) made_profile_ = fs::create_directories(web_view_profile());
    const fs::path kept = web_view_profile() / "msi-test-kept.txt";
    { std::ofstream(kept) << "kept"; }

    ASSERT_EQ(run_msiexec("/x " + quoted(package(1)) + " /quiet"), DWORD{0});
    EXPECT_FALSE(fs::exists(installed_program()));
    EXPECT_FALSE(fs::exists(install_folder())) << "the package left files behind";
    EXPECT_FALSE(shortcut_exists());
    EXPECT_TRUE(machine_entries().empty());
    EXPECT_EQ(read_file(kept), "kept");
    fs::remove(kept);
    // Without AUTOLAUNCHAPP nothing was started.
    EXPECT_TRUE(read_launches(record_).empty()) << read_launches(record_).front().command_line;
}

TEST_F(MsiInstallerTest, UpdateReplacesTheOlderVersionAndStartsItWithTheGivenArguments) {
    ASSERT_EQ(run_msiexec("/i " + quoted(package(1)) + " /quiet"), DWORD{0});
    ASSERT_EQ(read_bytes(installed_program()), read_bytes(program(1)));
    const auto before = machine_entries();
    ASSERT_EQ(before.size(), 1u);

    // What the updater passes for a copy started from the start-at-login
    // entry. (Wine's msiexec drops the doubled quotes that keep an argument
    // with a space whole inside LAUNCHAPPARGS, so only plain ones here.)
    const std::vector<std::string> program_args = {"--hidden", "--mode=x"};
    const std::string parameters =
        join_installer_arguments(msi_installer_arguments(InstallMode::passive, quoted(package(2)), program_args));
    ASSERT_EQ(run_msiexec(parameters), DWORD{0}) << parameters;

    EXPECT_EQ(read_bytes(installed_program()), read_bytes(program(2)));
    const auto after = machine_entries();
    ASSERT_EQ(after.size(), 1u) << "the older version is still registered";
    EXPECT_EQ(after[0].version, L"0.2.0");
    EXPECT_NE(after[0].product_code, before[0].product_code);

    const auto launches = wait_for_launches(record_, 1, 60s);
    ASSERT_EQ(launches.size(), 1u) << "the updated program was not started";
    EXPECT_EQ(launches[0].tag, "release 2");
    EXPECT_EQ(launches[0].parameters(), "--hidden --mode=x");
    const auto args = launches[0].args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(fs::path(to_wide(args[0])), installed_program());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), program_args);
}

// Installed only where the runtime is, for the machine or for this user;
// a version of 0.0.0.0 is what an uninstalled runtime leaves behind.
TEST_F(MsiInstallerTest, InstallsOnlyWhereTheWebView2RuntimeIs) {
    struct Case {
        const char* name;
        const wchar_t* machine;  // the registered versions; null: none
        const wchar_t* user;
        bool installs;
    };
    const Case cases[] = {
        {"no runtime", nullptr, nullptr, false},
        {"only uninstalled runtimes", L"0.0.0.0", L"0.0.0.0", false},
        {"for the machine", L"120.0.0.0", nullptr, true},
        {"for the user", L"0.0.0.0", L"120.0.0.0", true},
    };
    for (const auto& c : cases) {
        forget_runtime();
        if (c.machine) register_runtime(HKEY_LOCAL_MACHINE, machine_runtime_key, c.machine);
        if (c.user) register_runtime(HKEY_CURRENT_USER, user_runtime_key, c.user);
        const auto status = run_msiexec("/i " + quoted(package(1)) + " /quiet");
        ASSERT_TRUE(status.has_value()) << c.name << ": msiexec hung";
        if (c.installs) {
            EXPECT_EQ(*status, DWORD{0}) << c.name;
            EXPECT_EQ(read_bytes(installed_program()), read_bytes(program(1))) << c.name;
            // Removing it never asks for the runtime.
            forget_runtime();
            EXPECT_EQ(run_msiexec("/x " + quoted(package(1)) + " /quiet"), DWORD{0}) << c.name;
        } else {
            EXPECT_EQ(*status, DWORD{ERROR_INSTALL_FAILURE}) << c.name;
            EXPECT_FALSE(fs::exists(installed_program())) << c.name;
        }
        EXPECT_TRUE(machine_entries().empty()) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::win
