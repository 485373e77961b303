#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/error.h"

namespace quorvel {

// Largest entry the reader will expand, so a small archive cannot make the
// program allocate without bound.
inline constexpr std::uint64_t max_zip_entry_size = std::uint64_t{512} * 1024 * 1024;

struct ZipEntry {
    std::string name;  // as stored: raw bytes, never to be used as a path
    std::uint16_t method = 0;  // 0 stored, 8 deflate
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t data_offset = 0;  // where the entry's data starts in the archive
};

// A ZIP archive held in memory, read just far enough to hand out its files:
// a single disk, no ZIP64, no encryption, stored or deflated entries. Every
// header is checked against the buffer and against its twin (central
// directory and local header) before an entry is listed.
class ZipArchive {
public:
    // The archive borrows `bytes`; they must outlive it.
    static std::expected<ZipArchive, Error> open(std::span<const unsigned char> bytes);

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // The entry's contents, expanded and checked against its size and CRC-32.
    std::expected<std::vector<unsigned char>, Error> extract(std::size_t index) const;

private:
    ZipArchive(std::span<const unsigned char> bytes, std::vector<ZipEntry> entries)
        : bytes_(bytes), entries_(std::move(entries)) {}

    std::span<const unsigned char> bytes_;
    std::vector<ZipEntry> entries_;
};

}  // namespace quorvel
