#pragma once

// A ZIP archive with one deflated entry hundreds of times larger than the
// archive, made without ever holding the entry in memory: for the tests
// and the benchmark of what unpacking a package costs.

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace test_support {

// `size` bytes that start with "MZ", as a Windows installer does, then a
// 4 KiB pseudo-random block over and over: deflate finds each repeat inside
// its window, so 511 MiB pack into a few MiB. The entry's headers claim
// `declared_size` when given, its true size otherwise. Empty on failure.
inline std::vector<unsigned char> make_large_zip(std::string_view name, std::uint64_t size,
                                                 std::optional<std::uint32_t> declared_size = std::nullopt) {
    std::vector<unsigned char> block(4096);
    std::uint32_t state = 0x2545F491u;
    for (auto& byte : block) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<unsigned char>(state);
    }
    std::vector<unsigned char> chunk;
    for (int i = 0; i < 256; ++i) chunk.insert(chunk.end(), block.begin(), block.end());

    const auto put16 = [](std::vector<unsigned char>& out, std::uint32_t v) {
        out.push_back(static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(v >> 8));
    };
    const auto put32 = [&](std::vector<unsigned char>& out, std::uint32_t v) {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    };

    std::vector<unsigned char> first = chunk;
    first[0] = 'M';
    first[1] = 'Z';

    std::vector<unsigned char> data;
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    uLong crc = crc32(0, nullptr, 0);
    std::vector<unsigned char> out(1 << 20);
    int rc = Z_OK;
    for (std::uint64_t fed = 0; rc != Z_STREAM_END;) {
        const std::vector<unsigned char>& source = fed == 0 ? first : chunk;
        const auto piece = static_cast<uInt>(std::min<std::uint64_t>(size - fed, source.size()));
        const bool last = fed + piece == size;
        stream.next_in = source.data();
        stream.avail_in = piece;
        crc = crc32_z(crc, source.data(), piece);
        fed += piece;
        // Until the piece is taken in, or with the last one until the end.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) {
                deflateEnd(&stream);
                return {};
            }
            data.insert(data.end(), out.begin(), out.end() - stream.avail_out);
        } while (last ? rc != Z_STREAM_END : stream.avail_in != 0);
    }
    deflateEnd(&stream);

    const auto usize = declared_size.value_or(static_cast<std::uint32_t>(size));
    const auto csize = static_cast<std::uint32_t>(data.size());
    const auto crc32_value = static_cast<std::uint32_t>(crc);
    std::vector<unsigned char> zip;
    const auto header = [&](std::vector<unsigned char>& to, bool central) {
        put32(to, central ? 0x02014b50 : 0x04034b50);
        if (central) put16(to, 0x031e);
        put16(to, 20);
        put16(to, 0);  // flags
        put16(to, 8);  // deflate
        put16(to, 0);
        put16(to, 0x21);
        put32(to, crc32_value);
        put32(to, csize);
        put32(to, usize);
        put16(to, static_cast<std::uint32_t>(name.size()));
        put16(to, 0);
        if (central) {
            put16(to, 0);  // comment
            put16(to, 0);  // disk
            put16(to, 0);
            put32(to, 0);
            put32(to, 0);  // local header offset
        }
        to.insert(to.end(), name.begin(), name.end());
    };
    header(zip, false);
    zip.insert(zip.end(), data.begin(), data.end());
    const auto central_offset = static_cast<std::uint32_t>(zip.size());
    header(zip, true);
    const auto central_size = static_cast<std::uint32_t>(zip.size() - central_offset);
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, central_size);
    put32(zip, central_offset);
    put16(zip, 0);
    return zip;
}

}  // namespace test_support
