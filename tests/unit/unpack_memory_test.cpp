// What unpacking a ZIP package holds at its peak, counted exactly: this
// program's operator new keeps a tally of the bytes it has handed out, so
// the test sees every buffer the reader allocates, whether or not its pages
// were ever touched. (zlib's own state, some 40 KiB, comes from malloc and
// is not counted.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "support/large_zip.h"
#include "update/package.h"
#include "update/zip_reader.h"

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

// Each block carries its size in front of it, so delete knows what it frees.
constexpr std::size_t header = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + header));
    if (block == nullptr) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    const std::size_t now = held.fetch_add(size) + size;
    for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return block + header;
}

void counted_delete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    auto* block = static_cast<unsigned char*>(pointer) - header;
    held.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* pointer) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_delete(pointer); }

namespace quorvel {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;
// Beside the entry itself: the reader's 64 KiB of output at a time, the
// entry list, the error text.
constexpr std::uint64_t margin = 1 * mib;

// Unpacking holds one buffer of the entry's declared size and nothing of
// note beside it, whether the entry is honest or its size lies; a size
// that lies is refused.
TEST(UnpackMemory, AnEntryCostsItsDeclaredSizeAndNoMore) {
    struct Case {
        std::string_view name;
        std::uint64_t size;
        std::optional<std::uint32_t> declared;
        bool ok;
        std::string_view error;
    };
    const Case cases[] = {
        {"just below the entry limit", max_zip_entry_size - mib, std::nullopt, true, ""},
        {"at the entry limit", max_zip_entry_size, std::nullopt, true, ""},
        {"claims far more than it holds", 8 * mib, static_cast<std::uint32_t>(max_zip_entry_size - mib), false,
         "shorter than its declared size"},
        {"holds far more than it claims", max_zip_entry_size - mib, static_cast<std::uint32_t>(64 * mib), false,
         "expands past its declared size"},
        {"claims more than the limit", 8 * mib, static_cast<std::uint32_t>(max_zip_entry_size + 1), false,
         "larger than the reader accepts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto zip = test_support::make_large_zip("setup.exe", c.size, c.declared);
        ASSERT_FALSE(zip.empty());
        ASSERT_LT(zip.size(), 16 * mib) << "the fixture should pack small";

        const std::size_t before = held.load();
        peak.store(before);
        {
            const auto installer = extract_installer(zip, false);
            ASSERT_EQ(installer.has_value(), c.ok) << (installer ? "" : installer.error().message);
            if (installer) {
                EXPECT_EQ(installer->kind, PackageKind::nsis);
                EXPECT_EQ(installer->bytes.size(), c.size);
            } else {
                EXPECT_NE(installer.error().message.find(c.error), std::string::npos) << installer.error().message;
            }
        }
        const std::uint64_t declared = c.declared.value_or(static_cast<std::uint32_t>(c.size));
        const std::uint64_t reserved = declared > max_zip_entry_size ? 0 : declared;
        const std::uint64_t extra = peak.load() - before;
        std::cout << c.name << ": held at most " << extra / mib << " MiB + " << extra % mib << " bytes\n";
        EXPECT_LE(extra, reserved + margin);
        EXPECT_EQ(held.load(), before) << "everything unpacked was let go";
    }
}

// A Linux copy cannot install what a ZIP package holds: it allocates
// nothing of the entry's size to find that out.
TEST(UnpackMemory, ALinuxBuildRefusesAZipWithoutUnpackingIt) {
    const auto zip = test_support::make_large_zip("setup.exe", max_zip_entry_size - mib);
    ASSERT_FALSE(zip.empty());
    const std::size_t before = held.load();
    peak.store(before);
    const auto installer = extract_installer(zip, true);
    ASSERT_FALSE(installer.has_value());
    EXPECT_NE(installer.error().message.find("ZIP"), std::string::npos) << installer.error().message;
    EXPECT_LE(peak.load() - before, margin);
}

}  // namespace
}  // namespace quorvel
