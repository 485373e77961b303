// The start-at-login store against the registry of the test prefix: the
// values it writes, byte for byte and with their types, and how registry
// answers map to store errors. Every case works on a value name of its own
// and puts the keys back as it found them.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/registry_start_at_login_store.h"

namespace quorvel::win {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = StoreError::Kind;

constexpr wchar_t value_name[] = L"Quorvel Read store test";

struct RawValue {
    DWORD type = REG_NONE;
    Bytes bytes;
};

HKEY root_of(StoreScope scope) { return scope == StoreScope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

std::optional<RawValue> read_raw(StoreScope scope, const wchar_t* path) {
    RawValue value;
    DWORD size = 0;
    if (RegGetValueW(root_of(scope), path, value_name, RRF_RT_ANY | RRF_NOEXPAND, &value.type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.bytes.resize(size);
    if (RegGetValueW(root_of(scope), path, value_name, RRF_RT_ANY | RRF_NOEXPAND, &value.type, value.bytes.data(),
                     &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.bytes.resize(size);
    return value;
}

void write_raw(StoreScope scope, const wchar_t* path, DWORD type, const Bytes& bytes) {
    ASSERT_EQ(RegSetKeyValueW(root_of(scope), path, value_name, type, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

bool key_exists(StoreScope scope, const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_of(scope), path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// UTF-16LE with the terminating NUL, as REG_SZ data is stored.
Bytes reg_sz(const std::wstring& text) {
    Bytes bytes;
    for (const wchar_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

const StoreScope scopes[] = {StoreScope::machine, StoreScope::user};

std::string scope_name(StoreScope scope) { return scope == StoreScope::machine ? "machine" : "user"; }

class RegistryStartAtLoginStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const StoreScope scope : scopes) {
            approval_key_existed.push_back(key_exists(scope, approval_key_path));
        }
        clean();
    }
    void TearDown() override {
        clean();
        for (std::size_t i = 0; i < std::size(scopes); ++i) {
            if (!approval_key_existed[i]) RegDeleteKeyW(root_of(scopes[i]), approval_key_path);
        }
    }
    static void clean() {
        for (const StoreScope scope : scopes) {
            RegDeleteKeyValueW(root_of(scope), run_key_path, value_name);
            RegDeleteKeyValueW(root_of(scope), approval_key_path, value_name);
        }
    }
    static void ensure_approval_key(StoreScope scope) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root_of(scope), approval_key_path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void remove_approval_key(StoreScope scope) {
        const LSTATUS removed = RegDeleteKeyW(root_of(scope), approval_key_path);
        ASSERT_TRUE(removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) << removed;
    }

    RegistryStartAtLoginStore store;
    StartAtLoginSettings settings{"Quorvel Read store test", "C:\\Program Files\\Quorvel R\xC3\xA9\x61\x64\\quorvel-read.exe",
                                  {"--hidden"}};
    std::vector<bool> approval_key_existed;
};

TEST_F(RegistryStartAtLoginStoreTest, RunValueIsRegSzHoldingTheQuotedPathAndHiddenWithItsNul) {
    const Bytes expected = reg_sz(L"\"C:\\Program Files\\Quorvel R\u00E9ad\\quorvel-read.exe\" --hidden");
    for (const StoreScope scope : scopes) {
        SCOPED_TRACE(scope_name(scope));
        const auto absent = store.find_registration(scope, settings);
        ASSERT_FALSE(absent.has_value());
        EXPECT_EQ(absent.error().kind, Kind::not_found);

        const auto written = store.write_registration(scope, settings);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        const auto value = read_raw(scope, run_key_path);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(value->bytes, expected);
        EXPECT_TRUE(store.find_registration(scope, settings).has_value());

        // Whatever it launches, a value of that name is a registration.
        write_raw(scope, run_key_path, REG_SZ, reg_sz(L"C:\\Old\\quorvel-read.exe"));
        EXPECT_TRUE(store.find_registration(scope, settings).has_value());
        ASSERT_TRUE(store.write_registration(scope, settings).has_value());
        EXPECT_EQ(read_raw(scope, run_key_path)->bytes, expected);
    }
}

TEST_F(RegistryStartAtLoginStoreTest, RemovingTakesOnlyTheRunValueAndMissingOnesAreNotFound) {
    for (const StoreScope scope : scopes) {
        SCOPED_TRACE(scope_name(scope));
        ensure_approval_key(scope);
        ASSERT_TRUE(store.write_registration(scope, settings).has_value());
        ASSERT_TRUE(store.write_approval(scope, settings).has_value());

        ASSERT_TRUE(store.remove_registration(scope, settings).has_value());
        EXPECT_FALSE(read_raw(scope, run_key_path).has_value());
        EXPECT_TRUE(read_raw(scope, approval_key_path).has_value()) << "the approval went with the registration";

        const auto again = store.remove_registration(scope, settings);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, Kind::not_found);
        const auto found = store.find_registration(scope, settings);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().kind, Kind::not_found);
    }
}

TEST_F(RegistryStartAtLoginStoreTest, ApprovalIsTwelveBytesOfMarkerAndIsNeverWrittenWithoutItsKey) {
    for (const StoreScope scope : scopes) {
        SCOPED_TRACE(scope_name(scope));
        // Where Windows never made the key, nothing is written and no key
        // appears.
        remove_approval_key(scope);
        const auto without_key = store.write_approval(scope, settings);
        ASSERT_FALSE(without_key.has_value());
        EXPECT_EQ(without_key.error().kind, Kind::not_found);
        EXPECT_FALSE(key_exists(scope, approval_key_path));
        const auto unread = store.read_approval(scope, settings);
        ASSERT_FALSE(unread.has_value());
        EXPECT_EQ(unread.error().kind, Kind::not_found);

        ensure_approval_key(scope);
        const auto no_value = store.read_approval(scope, settings);
        ASSERT_FALSE(no_value.has_value());
        EXPECT_EQ(no_value.error().kind, Kind::not_found);

        const auto written = store.write_approval(scope, settings);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        const auto value = read_raw(scope, approval_key_path);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, static_cast<DWORD>(REG_BINARY));
        EXPECT_EQ(value->bytes, (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(store.read_approval(scope, settings), Approval::approved);
    }
}

TEST_F(RegistryStartAtLoginStoreTest, ApprovalsWrittenByWindowsAreReadFromTheirBytes) {
    struct Case {
        const char* what;
        DWORD type;
        Bytes bytes;
        Approval approval;
    };
    const Case cases[] = {
        {"switched off in Task Manager", REG_BINARY, {0x03, 0, 0, 0, 0x10, 0x7C, 0x2B, 0x9A, 0x51, 0xE1, 0xD9, 0x01},
         Approval::switched_off},
        {"switched back on", REG_BINARY, {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Approval::approved},
        {"shorter than eight bytes", REG_BINARY, {0x03, 0, 0, 0, 0x01}, Approval::approved},
        {"only the last eight bytes count", REG_BINARY, {0x07, 0x07, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}, Approval::approved},
        {"the type is not looked at", REG_DWORD, {0x01, 0, 0, 0, 0, 0, 0, 0x01}, Approval::switched_off},
    };
    for (const StoreScope scope : scopes) {
        ensure_approval_key(scope);
        for (const Case& c : cases) {
            SCOPED_TRACE(scope_name(scope) + ": " + c.what);
            write_raw(scope, approval_key_path, c.type, c.bytes);
            const auto approval = store.read_approval(scope, settings);
            ASSERT_TRUE(approval.has_value()) << approval.error().message;
            EXPECT_EQ(*approval, c.approval);
        }
    }
}

TEST_F(RegistryStartAtLoginStoreTest, CommandThatCannotBeMadeFailsBeforeTheRegistryIsTouched) {
    settings.program_path = "C:\\Quorvel\"Read\\quorvel-read.exe";
    for (const StoreScope scope : scopes) {
        SCOPED_TRACE(scope_name(scope));
        const auto written = store.write_registration(scope, settings);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, Kind::other);
        EXPECT_FALSE(read_raw(scope, run_key_path).has_value());
    }
}

TEST(RegistryStartAtLoginServiceTest, IsNamedAfterTheProgramAndLaunchesItsPathWithTheArguments) {
    AppIdentity identity;
    identity.name = "Quorvel Read";
    const auto service = registry_start_at_login_service(identity, L"C:\\Program Files\\Quorvel R\u00E9ad\\q.exe",
                                                         {"--hidden"});
    EXPECT_EQ(service.settings.name, "Quorvel Read");
    EXPECT_EQ(service.settings.program_path, "C:\\Program Files\\Quorvel R\xC3\xA9\x61\x64\\q.exe");
    EXPECT_EQ(service.settings.launch_args, std::vector<std::string>{"--hidden"});
    EXPECT_NE(dynamic_cast<RegistryStartAtLoginStore*>(service.store.get()), nullptr);
}

}  // namespace
}  // namespace quorvel::win
