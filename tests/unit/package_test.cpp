#include "update/package.h"
#include "update/zip_reader.h"

#include <gtest/gtest.h>

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Bytes msi_magic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Deterministic content that compresses partly, long enough that inflating
// it needs several rounds of output growth.
Bytes sample_content(std::string_view head, std::size_t size, std::uint32_t seed) {
    Bytes out = bytes_of(head);
    std::uint32_t state = seed;
    while (out.size() < size) {
        state = state * 1664525u + 1013904223u;
        const auto value = static_cast<unsigned char>(state >> 24);
        // Runs of repeated bytes every so often, noise otherwise.
        const std::size_t run = (state & 0x300) == 0 ? 64 : 1;
        out.insert(out.end(), std::min(run, size - out.size()), value);
    }
    return out;
}

Bytes deflate_raw(const Bytes& data) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&s, static_cast<uLong>(data.size())));
    s.next_in = data.data();
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.erase(out.end() - static_cast<std::ptrdiff_t>(s.avail_out), out.end());
    deflateEnd(&s);
    return out;
}

std::uint32_t crc_of(const Bytes& data) {
    return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
}

// One file of a fixture archive. The overrides go into both headers (local
// ones only where named so), to build archives that lie about themselves.
struct FixtureEntry {
    std::string name;
    Bytes data;
    bool deflate = true;
    std::optional<std::uint16_t> flags;
    std::optional<std::uint16_t> method;
    std::optional<std::uint16_t> local_method;
    std::optional<std::string> local_name;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> compressed_size;
    std::optional<std::uint32_t> uncompressed_size;
    bool data_descriptor = false;  // sizes and CRC after the data, zero in the local header
};

FixtureEntry deflated(std::string name, Bytes data) {
    FixtureEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

FixtureEntry stored(std::string name, Bytes data) {
    FixtureEntry e = deflated(std::move(name), std::move(data));
    e.deflate = false;
    return e;
}

template <typename Change>
FixtureEntry with(FixtureEntry e, Change change) {
    change(e);
    return e;
}

using Entries = std::vector<FixtureEntry>;

void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void patch16(Bytes& out, std::size_t pos, std::uint32_t v) {
    out[pos] = static_cast<unsigned char>(v);
    out[pos + 1] = static_cast<unsigned char>(v >> 8);
}
void patch32(Bytes& out, std::size_t pos, std::uint32_t v) {
    patch16(out, pos, v & 0xFFFF);
    patch16(out, pos + 2, v >> 16);
}

// `prefix` goes before the first local header and is counted in offsets.
Bytes make_zip(const Entries& entries, std::string_view comment = "", const Bytes& prefix = {}) {
    Bytes out = prefix;
    Bytes central;
    for (const auto& e : entries) {
        const Bytes stored = e.deflate ? deflate_raw(e.data) : e.data;
        const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
        const std::uint16_t flags =
            static_cast<std::uint16_t>(e.flags.value_or(0) | (e.data_descriptor ? 8 : 0));
        const std::uint32_t crc = e.crc.value_or(crc_of(e.data));
        const std::uint32_t csize = e.compressed_size.value_or(static_cast<std::uint32_t>(stored.size()));
        const std::uint32_t usize = e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::string local_name = e.local_name.value_or(e.name);

        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, e.local_method.value_or(method));
        put16(out, 0);
        put16(out, 0x21);
        put32(out, e.data_descriptor ? 0 : crc);
        put32(out, e.data_descriptor ? 0 : csize);
        put32(out, e.data_descriptor ? 0 : usize);
        put16(out, static_cast<std::uint32_t>(local_name.size()));
        put16(out, 0);
        out.insert(out.end(), local_name.begin(), local_name.end());
        out.insert(out.end(), stored.begin(), stored.end());
        if (e.data_descriptor) {
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, csize);
            put32(out, usize);
        }

        put32(central, 0x02014b50);
        put16(central, 0x031e);
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, csize);
        put32(central, usize);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out.insert(out.end(), comment.begin(), comment.end());
    return out;
}

// Where the end record of an archive with `comment_size` bytes of comment is.
std::size_t end_record(const Bytes& zip, std::size_t comment_size = 0) {
    return zip.size() - 22 - comment_size;
}

std::expected<Bytes, Error> first_entry(const Bytes& zip) {
    auto archive = ZipArchive::open(zip);
    if (!archive) return std::unexpected(archive.error());
    return archive->extract(0);
}

Bytes installer_bytes() { return sample_content("MZ", 300 * 1024, 7); }

TEST(ZipArchive, ListsAndExtractsStoredAndDeflatedEntries) {
    const Bytes readme = bytes_of("Read me first.\n");
    const Bytes big = installer_bytes();
    const Bytes zip = make_zip({stored("readme.txt", readme), deflated("dir/setup.exe", big),
                                stored("empty-stored", {}), deflated("empty-deflated", {})});
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive.has_value()) << archive.error().message;
    const auto& entries = archive->entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "readme.txt");
    EXPECT_EQ(entries[0].method, 0);
    EXPECT_EQ(entries[1].name, "dir/setup.exe");
    EXPECT_EQ(entries[1].method, 8);
    EXPECT_EQ(entries[1].uncompressed_size, big.size());
    EXPECT_LT(entries[1].compressed_size, big.size());

    const Bytes expected[] = {readme, big, {}, {}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto data = archive->extract(i);
        ASSERT_TRUE(data.has_value()) << entries[i].name << ": " << data.error().message;
        EXPECT_EQ(*data, expected[i]) << entries[i].name;
    }
    EXPECT_FALSE(archive->extract(4).has_value());
}

TEST(ZipArchive, ReadsArchivesWithCommentsDescriptorsAndLeadingMarker) {
    const Bytes data = sample_content("MZ", 5000, 3);
    const auto with_descriptor = [](FixtureEntry& e) { e.data_descriptor = true; };
    // The comment holds an end-record signature that must not be taken for
    // the real one.
    const std::string tricky_comment = std::string("PK\x05\x06", 4) + std::string(30, 'x');
    const Bytes zips[] = {
        make_zip({deflated("a.exe", data)}, tricky_comment),
        make_zip({deflated("a.exe", data)}, std::string(65535, 'c')),
        make_zip({with(deflated("a.exe", data), with_descriptor)}),
        make_zip({with(stored("a.exe", data), with_descriptor)}),
        make_zip({deflated("a.exe", data)}, "", bytes_of("PK\x07\x08")),
    };
    for (const auto& zip : zips) {
        const auto got = first_entry(zip);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, data);
    }
}

TEST(ZipArchive, RefusesArchivesItCannotTrust) {
    const Bytes data = sample_content("MZ", 5000, 5);
    const auto one = [&](auto change) { return make_zip({with(deflated("setup.exe", data), change)}); };
    const auto unchanged = [](FixtureEntry&) {};
    const auto deflated_size = static_cast<std::uint32_t>(deflate_raw(data).size());
    struct Case {
        std::string_view name;
        Bytes zip;
    };
    std::vector<Case> cases = {
        {"encrypted", one([](FixtureEntry& e) { e.flags = 1; })},
        {"strongly encrypted", one([](FixtureEntry& e) { e.flags = 1u << 6; })},
        {"bzip2 method", one([](FixtureEntry& e) { e.method = 12; })},
        {"local method differs", one([](FixtureEntry& e) { e.local_method = 0; })},
        {"local name differs", one([](FixtureEntry& e) { e.local_name = "other.exe"; })},
        {"wrong CRC", one([&](FixtureEntry& e) { e.crc = crc_of(data) ^ 1; })},
        {"ZIP64 size marker", one([](FixtureEntry& e) { e.compressed_size = 0xFFFFFFFF; })},
        {"larger than the cap",
         one([](FixtureEntry& e) { e.uncompressed_size = 600u * 1024 * 1024; })},
        {"declared smaller than it inflates", one([](FixtureEntry& e) { e.uncompressed_size = 4999; })},
        {"declared larger than it inflates", one([](FixtureEntry& e) { e.uncompressed_size = 5001; })},
        {"compressed size past the buffer",
         one([](FixtureEntry& e) { e.compressed_size = 10'000'000; })},
        {"compressed size short of the stream",
         one([&](FixtureEntry& e) { e.compressed_size = deflated_size - 1; })},
        {"compressed size past the stream end",
         one([&](FixtureEntry& e) { e.compressed_size = deflated_size + 1; })},
        {"stored with two sizes", one([](FixtureEntry& e) {
             e.deflate = false;
             e.uncompressed_size = 4000;
         })},
    };

    // Offsets below: 30-byte local header, then the 9-byte name.
    Bytes corrupt_deflate = one(unchanged);
    corrupt_deflate[30 + 9 + 100] ^= 0x55;
    cases.push_back({"corrupt deflate data", corrupt_deflate});

    Bytes corrupt_stored = one([](FixtureEntry& e) { e.deflate = false; });
    corrupt_stored[30 + 9 + 100] ^= 0x01;
    cases.push_back({"corrupt stored data", corrupt_stored});

    Bytes multi_disk = one(unchanged);
    patch16(multi_disk, end_record(multi_disk) + 4, 1);
    cases.push_back({"second disk", multi_disk});

    Bytes count_too_big = one(unchanged);
    patch16(count_too_big, end_record(count_too_big) + 8, 2);
    patch16(count_too_big, end_record(count_too_big) + 10, 2);
    cases.push_back({"more entries announced than present", count_too_big});

    Bytes zip64_count = one(unchanged);
    patch16(zip64_count, end_record(zip64_count) + 8, 0xFFFF);
    patch16(zip64_count, end_record(zip64_count) + 10, 0xFFFF);
    cases.push_back({"ZIP64 count marker", zip64_count});

    Bytes directory_offset = one(unchanged);
    patch32(directory_offset, end_record(directory_offset) + 16, 0x7FFFFFFF);
    cases.push_back({"directory offset past the end", directory_offset});

    Bytes with_locator = one(unchanged);
    Bytes locator;
    put32(locator, 0x07064b50);
    locator.resize(20);
    with_locator.insert(with_locator.begin() + static_cast<std::ptrdiff_t>(end_record(with_locator)),
                        locator.begin(), locator.end());
    cases.push_back({"ZIP64 locator", with_locator});

    Bytes trailing = one(unchanged);
    trailing.push_back(0);
    cases.push_back({"bytes after the end record", trailing});

    cases.push_back({"not an archive", bytes_of("PK\x03\x04 nothing else here")});
    cases.push_back({"empty buffer", {}});

    ASSERT_TRUE(first_entry(one(unchanged)).has_value());  // the base the cases spoil
    for (const auto& c : cases) {
        const auto got = first_entry(c.zip);
        EXPECT_FALSE(got.has_value()) << c.name;
        if (!got) {
            EXPECT_FALSE(got.error().message.empty()) << c.name;
        }
    }
}

TEST(ZipArchive, EveryTruncationIsRefused) {
    const Bytes zip = make_zip({deflated("a.txt", bytes_of("hello")),
                                deflated("setup.exe", installer_bytes())});
    for (std::size_t size = 0; size < zip.size(); size += (size < 2048 ? 1 : 97)) {
        const Bytes cut(zip.begin(), zip.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(ZipArchive::open(cut).has_value()) << "cut at " << size;
    }
}

TEST(ZipArchive, NoSingleByteChangeYieldsDifferentContent) {
    const Bytes data = sample_content("MZ", 600, 9);
    for (const bool deflate : {true, false}) {
        const Bytes zip = make_zip({deflate ? deflated("s.exe", data) : stored("s.exe", data)});
        for (std::size_t i = 0; i < zip.size(); ++i) {
            for (const unsigned char mask : std::initializer_list<unsigned char>{0x01, 0x80, 0xFF}) {
                Bytes changed = zip;
                changed[i] ^= mask;
                const auto got = first_entry(changed);
                if (got) {
                    EXPECT_EQ(*got, data) << "byte " << i << " mask " << int{mask};
                }
            }
        }
    }
}

TEST(ExtractInstaller, RecognisesPackagesByTheirFirstBytes) {
    const Bytes exe = sample_content("MZ", 100, 1);
    Bytes msi = msi_magic;
    msi.insert(msi.end(), 50, 0x42);
    const Bytes elf = sample_content("\x7f" "ELF", 100, 2);
    struct Case {
        std::string_view name;
        Bytes package;
        bool allow_linux;
        std::optional<PackageKind> kind;  // nullopt: refused
    };
    const Case cases[] = {
        {"exe", exe, false, PackageKind::nsis},
        {"bare MZ", bytes_of("MZ"), false, PackageKind::nsis},
        {"msi", msi, false, PackageKind::msi},
        {"elf allowed", elf, true, PackageKind::linux_executable},
        {"elf not allowed", elf, false, std::nullopt},
        {"truncated msi magic", Bytes(msi_magic.begin(), msi_magic.end() - 1), false, std::nullopt},
        {"empty", {}, true, std::nullopt},
        {"M only", bytes_of("M"), true, std::nullopt},
        {"lower-case mz", bytes_of("mz rest"), true, std::nullopt},
        {"PK without a zip signature", bytes_of("PK\x01\x02 rest"), true, std::nullopt},
        {"text", bytes_of("#!/bin/sh\necho hi\n"), true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = extract_installer(c.package, c.allow_linux);
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->kind, *c.kind) << c.name;
            EXPECT_EQ(got->bytes, c.package) << c.name;
        } else {
            EXPECT_EQ(got.error().message, "package of an unrecognised kind") << c.name;
        }
    }
}

TEST(ExtractInstaller, TakesTheFirstInstallerOutOfAZip) {
    const Bytes exe = installer_bytes();
    const Bytes other_exe = sample_content("MZ", 2000, 11);
    Bytes msi = msi_magic;
    msi.insert(msi.end(), 4000, 0x00);
    struct Case {
        std::string_view name;
        Entries entries;
        PackageKind kind;
        Bytes bytes;
    };
    const Case cases[] = {
        {"deflated exe after a text file",
         {deflated("readme.txt", bytes_of("hi")), deflated("Quorvel Read Setup.EXE", exe)},
         PackageKind::nsis, exe},
        {"stored msi in a folder",
         {stored("pkg/", {}), stored("pkg/Setup.Msi", msi)}, PackageKind::msi, msi},
        {"first of two installers",
         {deflated("b.exe", other_exe), deflated("a.msi", msi)}, PackageKind::nsis, other_exe},
        {"name reaching outside", {deflated("../../evil.exe", exe)}, PackageKind::nsis, exe},
    };
    for (const auto& c : cases) {
        const Bytes zip = make_zip(c.entries);
        const auto got = extract_installer(zip, false);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->kind, c.kind) << c.name;
        EXPECT_EQ(got->bytes, c.bytes) << c.name;
    }
}

TEST(ExtractInstaller, RefusesZipsWithoutAUsableInstaller) {
    const Bytes nested = make_zip({deflated("inner.exe", installer_bytes())});
    struct Case {
        std::string_view name;
        Entries entries;
    };
    const Case cases[] = {
        {"empty archive", {}},
        {"no installer name",
         {deflated("readme.txt", bytes_of("MZ but not named so")),
          deflated("setup.exe.txt", bytes_of("MZ")), stored("setup.exe/", {})}},
        {"nested zip", {deflated("setup.exe", nested)}},
        {"elf inside", {deflated("setup.exe", sample_content("\x7f" "ELF", 300, 4))}},
        {"msi name, other content", {deflated("setup.msi", bytes_of("not an msi"))}},
        // The first installer decides; a good one later does not rescue it.
        {"first installer unusable",
         {deflated("bad.exe", bytes_of("text")), deflated("good.exe", bytes_of("MZ"))}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(extract_installer(make_zip(c.entries), false).has_value()) << c.name;
    }
}

// All a ZIP package can hold is a Windows installer: a Linux build says so
// at once, before it reads a header, whatever the archive holds.
TEST(ExtractInstaller, ALinuxBuildRefusesAnyZipBeforeOpeningIt) {
    const Bytes good = make_zip({deflated("setup.exe", installer_bytes())});
    Bytes corrupt = good;
    corrupt[30 + 9 + 100] ^= 0x55;
    const Bytes cases[] = {good, corrupt, bytes_of("PK\x05\x06"), bytes_of("PK\x07\x08 and nothing else"),
                           make_zip({stored("quorvel-read", sample_content("\x7f" "ELF", 300, 3))})};
    ASSERT_TRUE(extract_installer(good, false).has_value());
    for (const Bytes& zip : cases) {
        const auto got = extract_installer(zip, true);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "a ZIP package holds a Windows installer, which this copy cannot install");
    }
}

// Points the system temporary folder at a folder of the test's own, so the
// test can see everything that gets created.
class WriteInstallerFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device device;
        root_ = fs::temp_directory_path() /
                ("quorvel-package-test-" + std::to_string(device()) + std::to_string(device()));
        ASSERT_TRUE(fs::create_directory(root_));
        if (const char* old = std::getenv(variable)) saved_ = old;
        set_temp(root_.string());
    }

    void TearDown() override {
        if (saved_) {
            set_temp(*saved_);
        } else {
            unset_temp();
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static void set_temp(const std::string& value) {
#ifdef _WIN32
        _putenv_s(variable, value.c_str());
#else
        setenv(variable, value.c_str(), 1);
#endif
    }

    static void unset_temp() {
#ifdef _WIN32
        _putenv_s(variable, "");
#else
        unsetenv(variable);
#endif
    }

    std::vector<fs::path> everything_under_root() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) out.push_back(entry.path());
        return out;
    }

#ifdef _WIN32
    static constexpr const char* variable = "TMP";
#else
    static constexpr const char* variable = "TMPDIR";
#endif
    fs::path root_;
    std::optional<std::string> saved_;
};

// Stands in for the platform's maker: an ordinary new folder. It records
// the names it is asked for and can answer that the first few are taken.
struct FolderMaker {
    int taken_answers = 0;
    std::vector<fs::path> asked;

    PrivateDirectoryMaker maker() {
        return [this](const fs::path& dir) -> std::expected<bool, Error> {
            asked.push_back(dir);
            if (std::ssize(asked) <= taken_answers) return false;
            std::error_code ec;
            if (!fs::create_directory(dir, ec)) return fail("test maker: " + ec.message());
            return true;
        };
    }
};

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(WriteInstallerFile, WritesOurNameIntoAFreshPrivateFolder) {
    struct Case {
        PackageKind kind;
        std::string_view file_name;
        Bytes bytes;
    };
    const Case cases[] = {
        {PackageKind::nsis, "quorvel-read-setup.exe", installer_bytes()},
        {PackageKind::msi, "quorvel-read-setup.msi", msi_magic},
        {PackageKind::linux_executable, "quorvel-read-setup", sample_content("\x7f" "ELF", 999, 6)},
        {PackageKind::nsis, "quorvel-read-setup.exe", {}},
    };
    std::vector<fs::path> folders;
    FolderMaker folder_maker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        const auto path = write_installer_file(Installer{c.kind, c.bytes}, folder_maker.maker());
        ASSERT_TRUE(path.has_value()) << path.error().message;
        EXPECT_TRUE(path->is_absolute());
        EXPECT_EQ(path->filename(), c.file_name);
        EXPECT_EQ(path->filename().extension(), installer_extension(c.kind));
        const fs::path folder = path->parent_path();
        EXPECT_EQ(folder.parent_path(), root_);
        EXPECT_EQ(read_file(*path), c.bytes);
        // Nothing else in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
        EXPECT_EQ(folder_maker.asked.back(), folder);
#ifndef _WIN32
        const auto file_perms = fs::status(*path).permissions();
        EXPECT_EQ(file_perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
        EXPECT_EQ((file_perms & fs::perms::owner_exec) != fs::perms::none,
                  c.kind == PackageKind::linux_executable);
#endif
        for (const auto& earlier : folders) EXPECT_NE(folder, earlier);
        folders.push_back(folder);
    }
}

TEST_F(WriteInstallerFile, NeverUsesTheNameFromTheArchive) {
    const Bytes zip =
        make_zip({deflated("../../evil.exe", installer_bytes()), deflated("../evil.msi", msi_magic)});
    const auto installer = extract_installer(zip, false);
    ASSERT_TRUE(installer.has_value()) << installer.error().message;
    FolderMaker folder_maker;
    const auto path = write_installer_file(*installer, folder_maker.maker());
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(path->filename(), "quorvel-read-setup.exe");
    EXPECT_EQ(everything_under_root(), (std::vector<fs::path>{path->parent_path(), *path}));
    EXPECT_FALSE(fs::exists(root_.parent_path() / "evil.exe"));
}

TEST_F(WriteInstallerFile, FailsCleanlyWithoutATemporaryFolder) {
    set_temp((root_ / "missing").string());
    FolderMaker folder_maker;
    const auto path = write_installer_file(Installer{PackageKind::nsis, bytes_of("MZ")}, folder_maker.maker());
    EXPECT_FALSE(path.has_value());
    EXPECT_TRUE(everything_under_root().empty());
}

// A name someone else holds already is never written into; another fresh
// name is tried, a bounded number of times.
TEST_F(WriteInstallerFile, TriesAnotherNameWhenOneIsTaken) {
    FolderMaker three_taken{.taken_answers = 3};
    const auto path = write_installer_file(Installer{PackageKind::nsis, bytes_of("MZ")}, three_taken.maker());
    ASSERT_TRUE(path.has_value()) << path.error().message;
    ASSERT_EQ(three_taken.asked.size(), 4u);
    EXPECT_EQ(path->parent_path(), three_taken.asked.back());
    for (const auto& dir : three_taken.asked) {
        EXPECT_EQ(dir.parent_path(), root_);
        EXPECT_TRUE(dir.filename().string().starts_with("quorvel-read-update-")) << dir;
        EXPECT_EQ(std::ranges::count(three_taken.asked, dir), 1) << "name asked for twice: " << dir;
    }
    EXPECT_EQ(everything_under_root(), (std::vector<fs::path>{path->parent_path(), *path}));

    FolderMaker always_taken{.taken_answers = 1000};
    const auto none = write_installer_file(Installer{PackageKind::nsis, bytes_of("MZ")}, always_taken.maker());
    EXPECT_FALSE(none.has_value());
    EXPECT_LT(always_taken.asked.size(), 100u);
    EXPECT_EQ(everything_under_root(), (std::vector<fs::path>{path->parent_path(), *path}));
}

TEST_F(WriteInstallerFile, AFolderThatCannotBeMadeFailsWithItsReason) {
    const PrivateDirectoryMaker refusing = [](const fs::path&) -> std::expected<bool, Error> {
        return fail("access denied by the test");
    };
    const auto path = write_installer_file(Installer{PackageKind::msi, msi_magic}, refusing);
    ASSERT_FALSE(path.has_value());
    EXPECT_NE(path.error().message.find("access denied by the test"), std::string::npos) << path.error().message;
    EXPECT_TRUE(everything_under_root().empty());

    const auto without_maker = write_installer_file(Installer{PackageKind::msi, msi_magic}, PrivateDirectoryMaker{});
    EXPECT_FALSE(without_maker.has_value());
    EXPECT_TRUE(everything_under_root().empty());
}

}  // namespace
}  // namespace quorvel
