#include "platform/linux/wayland/screenshot_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::optional<timespec> birth_of(const fs::path& path) {
    struct statx info{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) return std::nullopt;
    if ((info.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return timespec{info.stx_btime.tv_sec, static_cast<long>(info.stx_btime.tv_nsec)};
}

timespec one_nanosecond_after(timespec moment) {
    if (++moment.tv_nsec == 1'000'000'000) {
        moment.tv_nsec = 0;
        ++moment.tv_sec;
    }
    return moment;
}

class ScreenshotFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        // Deleting depends on the birth time; without one nothing is deleted.
        write_file(folder_.path() / "probe", "x");
        if (!birth_of(folder_.path() / "probe")) GTEST_SKIP() << "this file system records no birth time";
    }
    fs::path file(const char* name) const { return folder_.path() / name; }

    test_support::TempFolder folder_;
};

TEST_F(ScreenshotFileTest, AFileTheRequestMadeIsReadAndDeleted) {
    const timespec requested_at = file_clock_now();
    write_file(file("shot.png"), "picture bytes");
    auto taken = take_screenshot_file(file("shot.png").string(), requested_at);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->bytes, "picture bytes");
    EXPECT_TRUE(taken->removed);
    EXPECT_FALSE(fs::exists(file("shot.png")));
}

TEST_F(ScreenshotFileTest, AFileThatWasThereBeforeIsReadAndKept) {
    // A portal that writes over one fixed name truncates the old file, which
    // keeps its birth.
    write_file(file("out.png"), "old");
    const auto born = birth_of(file("out.png"));
    ASSERT_TRUE(born);
    const timespec requested_at = one_nanosecond_after(*born);
    write_file(file("out.png"), "new picture");
    auto taken = take_screenshot_file(file("out.png").string(), requested_at);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->bytes, "new picture");
    EXPECT_FALSE(taken->removed);
    EXPECT_TRUE(fs::exists(file("out.png")));
}

TEST_F(ScreenshotFileTest, AFileWithAnotherNameIsKept) {
    const timespec requested_at = file_clock_now();
    write_file(file("shot.png"), "picture");
    fs::create_hard_link(file("shot.png"), file("users-copy.png"));
    auto taken = take_screenshot_file(file("shot.png").string(), requested_at);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_FALSE(taken->removed);
    EXPECT_TRUE(fs::exists(file("shot.png")));
    EXPECT_TRUE(fs::exists(file("users-copy.png")));
}

TEST_F(ScreenshotFileTest, ASymbolicLinkIsNeitherFollowedNorDeleted) {
    write_file(file("precious.txt"), "keep me");
    const timespec requested_at = file_clock_now();
    fs::create_symlink(file("precious.txt"), file("shot.png"));
    EXPECT_FALSE(take_screenshot_file(file("shot.png").string(), requested_at));
    EXPECT_TRUE(fs::is_symlink(file("shot.png")));
    EXPECT_EQ(test_support::read_file_bytes(file("precious.txt")), "keep me");
}

TEST_F(ScreenshotFileTest, NotARegularFileFailsAtOnce) {
    const timespec requested_at = file_clock_now();
    ASSERT_EQ(::mkfifo(file("shot.png").c_str(), 0600), 0);
    EXPECT_FALSE(take_screenshot_file(file("shot.png").string(), requested_at));
    EXPECT_TRUE(fs::exists(file("shot.png")));
    fs::create_directory(file("folder.png"));
    EXPECT_FALSE(take_screenshot_file(file("folder.png").string(), requested_at));
    EXPECT_TRUE(fs::exists(file("folder.png")));
}

TEST_F(ScreenshotFileTest, AMissingFileFails) {
    EXPECT_FALSE(take_screenshot_file(file("absent.png").string(), file_clock_now()));
}

struct UriCase {
    std::string name;
    std::string uri;
    std::optional<std::string> path;
};

class LocalPathOfUriTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(LocalPathOfUriTest, AcceptsLocalFilesOnly) {
    const UriCase& c = GetParam();
    auto path = local_path_of_uri(c.uri);
    if (!c.path) {
        EXPECT_FALSE(path) << *path;
        return;
    }
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, *c.path);
}

INSTANTIATE_TEST_SUITE_P(Uris, LocalPathOfUriTest,
                         ::testing::Values(UriCase{"tmp", "file:///tmp/out.png", "/tmp/out.png"},
                                           UriCase{"escaped_space", "file:///home/u/Pictures/Screenshot%20from%201.png",
                                                   "/home/u/Pictures/Screenshot from 1.png"},
                                           UriCase{"localhost", "file://localhost/tmp/out.png", "/tmp/out.png"},
                                           UriCase{"other_host", "file://otherhost/tmp/out.png", std::nullopt},
                                           UriCase{"https", "https://example.invalid/out.png", std::nullopt},
                                           UriCase{"bare_path", "/tmp/out.png", std::nullopt},
                                           UriCase{"no_path", "file://", std::nullopt},
                                           UriCase{"empty", "", std::nullopt}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace quorvel::gtk
