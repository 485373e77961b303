#include "update/zip_reader.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>

namespace quorvel {
namespace {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

constexpr std::size_t end_record_size = 22;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t max_comment_size = 0xFFFF;

constexpr std::uint16_t flag_encrypted = 1u << 0;
constexpr std::uint16_t flag_data_descriptor = 1u << 3;
constexpr std::uint16_t flag_strong_encryption = 1u << 6;
constexpr std::uint16_t flag_masked_headers = 1u << 13;

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;

std::unexpected<Error> refuse(std::string_view why) {
    return fail("unusable ZIP archive: " + std::string(why));
}

// Little-endian fields read at absolute offsets; every read is checked
// against the end of the buffer, so a lying header cannot reach past it.
class Bytes {
public:
    explicit Bytes(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }

    bool has(std::uint64_t pos, std::uint64_t count) const {
        return pos <= bytes_.size() && count <= bytes_.size() - pos;
    }

    std::optional<std::uint16_t> u16(std::uint64_t pos) const {
        if (!has(pos, 2)) return std::nullopt;
        return static_cast<std::uint16_t>(bytes_[pos] | (bytes_[pos + 1] << 8));
    }

    std::optional<std::uint32_t> u32(std::uint64_t pos) const {
        if (!has(pos, 4)) return std::nullopt;
        return static_cast<std::uint32_t>(bytes_[pos]) |
               (static_cast<std::uint32_t>(bytes_[pos + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes_[pos + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes_[pos + 3]) << 24);
    }

    // Callers check has() first.
    std::span<const unsigned char> slice(std::uint64_t pos, std::uint64_t count) const {
        return bytes_.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(count));
    }

private:
    std::span<const unsigned char> bytes_;
};

std::string_view as_chars(std::span<const unsigned char> s) {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// The end record, found from the back: it sits right before the archive
// comment, which may itself contain the signature, so a candidate counts
// only when its comment length reaches exactly to the end of the buffer.
std::optional<std::size_t> find_end_record(const Bytes& bytes) {
    if (bytes.size() < end_record_size) return std::nullopt;
    const std::size_t last = bytes.size() - end_record_size;
    const std::size_t first = last > max_comment_size ? last - max_comment_size : 0;
    for (std::size_t pos = last + 1; pos-- > first;) {
        if (bytes.u32(pos) != end_record_signature) continue;
        const auto comment = bytes.u16(pos + 20);
        if (comment && *comment == bytes.size() - pos - end_record_size) return pos;
    }
    return std::nullopt;
}

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint16_t count = 0;
};

std::expected<Directory, Error> read_end_record(const Bytes& bytes) {
    const auto end = find_end_record(bytes);
    if (!end) return refuse("no end-of-central-directory record");
    const std::size_t pos = *end;
    if (pos >= zip64_locator_size && bytes.u32(pos - zip64_locator_size) == zip64_locator_signature)
        return refuse("ZIP64 archives are not supported");

    // All reads below are inside the 22 bytes find_end_record checked.
    const std::uint16_t this_disk = *bytes.u16(pos + 4);
    const std::uint16_t directory_disk = *bytes.u16(pos + 6);
    const std::uint16_t count_here = *bytes.u16(pos + 8);
    const std::uint16_t count_total = *bytes.u16(pos + 10);
    const std::uint32_t size = *bytes.u32(pos + 12);
    const std::uint32_t offset = *bytes.u32(pos + 16);

    if (count_total == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF)
        return refuse("ZIP64 archives are not supported");
    if (this_disk != 0 || directory_disk != 0 || count_here != count_total)
        return refuse("multi-disk archives are not supported");
    if (std::uint64_t{offset} + size > pos)
        return refuse("the central directory runs past its end record");
    if (std::uint64_t{count_total} * central_header_size > size)
        return refuse("the central directory is too small for its entry count");
    return Directory{offset, size, count_total};
}

// Checks the local header against the central one and finds the data.
std::expected<std::uint64_t, Error> locate_data(const Bytes& bytes, const Directory& directory,
                                                std::uint64_t header, std::uint16_t central_flags,
                                                const ZipEntry& entry) {
    if (header > directory.offset || directory.offset - header < local_header_size)
        return refuse("a local header is outside the file data");
    if (bytes.u32(header) != local_header_signature) return refuse("bad local header signature");
    const std::uint16_t flags = *bytes.u16(header + 6);
    const std::uint16_t method = *bytes.u16(header + 8);
    const std::uint32_t crc = *bytes.u32(header + 14);
    const std::uint32_t compressed = *bytes.u32(header + 18);
    const std::uint32_t uncompressed = *bytes.u32(header + 22);
    const std::uint16_t name_size = *bytes.u16(header + 26);
    const std::uint16_t extra_size = *bytes.u16(header + 28);

    if ((flags & (flag_encrypted | flag_strong_encryption)) != 0)
        return refuse("encrypted entries are not supported");
    if ((flags & flag_data_descriptor) != (central_flags & flag_data_descriptor) ||
        method != entry.method)
        return refuse("local and central headers disagree for \"" + entry.name + "\"");
    const bool same_values = crc == entry.crc32 && compressed == entry.compressed_size &&
                             uncompressed == entry.uncompressed_size;
    // With a data descriptor the local header may leave the values zero.
    const bool deferred = (flags & flag_data_descriptor) != 0 && crc == 0 && compressed == 0 &&
                          uncompressed == 0;
    if (!same_values && !deferred)
        return refuse("local and central headers disagree for \"" + entry.name + "\"");

    const std::uint64_t name_at = header + local_header_size;
    const std::uint64_t data = name_at + name_size + extra_size;
    if (data > directory.offset || directory.offset - data < entry.compressed_size)
        return refuse("the data of \"" + entry.name + "\" runs into the central directory");
    if (as_chars(bytes.slice(name_at, name_size)) != entry.name)
        return refuse("local and central headers disagree for \"" + entry.name + "\"");
    return data;
}

std::expected<std::vector<ZipEntry>, Error> read_directory(const Bytes& bytes,
                                                           const Directory& directory) {
    std::vector<ZipEntry> entries;
    entries.reserve(directory.count);
    std::uint64_t pos = directory.offset;
    const std::uint64_t end = directory.offset + directory.size;
    for (std::uint16_t i = 0; i < directory.count; ++i) {
        if (end - pos < central_header_size) return refuse("the central directory is truncated");
        if (bytes.u32(pos) != central_header_signature)
            return refuse("bad central directory signature");
        const std::uint16_t flags = *bytes.u16(pos + 8);
        ZipEntry entry;
        entry.method = *bytes.u16(pos + 10);
        entry.crc32 = *bytes.u32(pos + 16);
        const std::uint32_t compressed = *bytes.u32(pos + 20);
        const std::uint32_t uncompressed = *bytes.u32(pos + 24);
        const std::uint16_t name_size = *bytes.u16(pos + 28);
        const std::uint16_t extra_size = *bytes.u16(pos + 30);
        const std::uint16_t comment_size = *bytes.u16(pos + 32);
        const std::uint16_t disk = *bytes.u16(pos + 34);
        const std::uint32_t header = *bytes.u32(pos + 42);

        const std::uint64_t record = central_header_size + name_size + extra_size + comment_size;
        if (end - pos < record) return refuse("the central directory is truncated");
        entry.name = std::string(as_chars(bytes.slice(pos + central_header_size, name_size)));
        entry.compressed_size = compressed;
        entry.uncompressed_size = uncompressed;

        if (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF || header == 0xFFFFFFFF)
            return refuse("ZIP64 entries are not supported");
        if ((flags & (flag_encrypted | flag_strong_encryption | flag_masked_headers)) != 0)
            return refuse("encrypted entries are not supported");
        if (disk != 0) return refuse("multi-disk archives are not supported");
        if (entry.method != method_stored && entry.method != method_deflate)
            return refuse("entry \"" + entry.name + "\" uses compression method " +
                          std::to_string(entry.method) + "; only stored and deflate are supported");
        if (uncompressed > max_zip_entry_size)
            return refuse("entry \"" + entry.name + "\" is larger than the reader accepts");
        if (entry.method == method_stored && compressed != uncompressed)
            return refuse("stored entry \"" + entry.name + "\" has two different sizes");

        auto data = locate_data(bytes, directory, header, flags, entry);
        if (!data) return std::unexpected(data.error());
        entry.data_offset = *data;
        entries.push_back(std::move(entry));
        pos += record;
    }
    if (pos != end) return refuse("the central directory size does not match its entries");
    return entries;
}

// Expands raw deflate data to exactly `expected_size` bytes. The whole
// declared size (capped when the directory was read) is reserved at once, so
// the output never moves and there is only ever one copy of it; pages are
// touched only as the stream really fills them, so a header that claims far
// more than its data holds costs address space, not memory. A stream that
// outgrows its declared size is stopped at the first byte too many.
std::expected<std::vector<unsigned char>, Error> inflate_exactly(
    std::span<const unsigned char> input, std::uint64_t expected_size, const std::string& name) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail("zlib could not start inflating");
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end_guard{&stream};

    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(input.size());  // entries are below 4 GiB

    std::vector<unsigned char> out;
    try {
        out.reserve(static_cast<std::size_t>(expected_size));
    } catch (const std::bad_alloc&) {
        return fail("not enough memory to unpack \"" + name + "\" (" + std::to_string(expected_size) + " bytes)");
    }
    // Each piece goes from here to the end of `out`, within its capacity.
    std::vector<unsigned char> piece(64 * 1024);
    for (;;) {
        const std::uint64_t left = expected_size - out.size();
        // One byte of room past the declared size, to notice a lie.
        const auto room = static_cast<uInt>(std::min<std::uint64_t>(piece.size(), left + 1));
        stream.next_out = piece.data();
        stream.avail_out = room;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const uInt produced = room - stream.avail_out;
        if (produced > left) return refuse("entry \"" + name + "\" expands past its declared size");
        out.insert(out.end(), piece.begin(), piece.begin() + produced);
        if (rc == Z_STREAM_END) break;
        // There was always room to write, so no progress means no input left.
        if (rc == Z_BUF_ERROR)
            return refuse("the compressed data of \"" + name + "\" ends early");
        if (rc != Z_OK)
            return refuse("the compressed data of \"" + name + "\" is corrupt" +
                          (stream.msg != nullptr ? std::string(": ") + stream.msg : ""));
    }
    if (out.size() != expected_size)
        return refuse("entry \"" + name + "\" is shorter than its declared size");
    if (stream.avail_in != 0)
        return refuse("the compressed data of \"" + name + "\" is followed by extra bytes");
    return out;
}

}  // namespace

std::expected<ZipArchive, Error> ZipArchive::open(std::span<const unsigned char> bytes) {
    const Bytes reader(bytes);
    auto directory = read_end_record(reader);
    if (!directory) return std::unexpected(directory.error());
    auto entries = read_directory(reader, *directory);
    if (!entries) return std::unexpected(entries.error());
    return ZipArchive(bytes, std::move(*entries));
}

std::expected<std::vector<unsigned char>, Error> ZipArchive::extract(std::size_t index) const {
    if (index >= entries_.size()) return fail("no ZIP entry number " + std::to_string(index));
    const ZipEntry& entry = entries_[index];
    // open() checked that the data lies inside the buffer.
    const auto data = Bytes(bytes_).slice(entry.data_offset, entry.compressed_size);

    std::vector<unsigned char> out;
    if (entry.method == method_stored) {
        out.assign(data.begin(), data.end());
    } else {
        auto inflated = inflate_exactly(data, entry.uncompressed_size, entry.name);
        if (!inflated) return std::unexpected(inflated.error());
        out = std::move(*inflated);
    }
    const uLong crc = crc32_z(crc32(0, nullptr, 0), out.data(), out.size());
    if (crc != entry.crc32) return refuse("entry \"" + entry.name + "\" fails its CRC-32 check");
    return out;
}

}  // namespace quorvel
