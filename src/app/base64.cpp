#include "app/base64.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorvel {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters for each 12-bit value: half the lookups of one
// character at a time, which shows on megabytes.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
    return table;
}

constexpr std::array<std::array<char, 2>, 4096> pairs = make_pairs();

constexpr std::uint8_t not_base64 = 0xFF;
constexpr std::uint8_t padding = 0xFE;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_base64);
    for (std::size_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    table['='] = padding;
    return table;
}

constexpr std::array<std::uint8_t, 256> decode_table = make_decode_table();

std::string describe_char(unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "0x";
    text += hex[c >> 4];
    text += hex[c & 0x0F];
    if (c > 0x20 && c < 0x7F) {
        text += " '";
        text += static_cast<char>(c);
        text += '\'';
    }
    return text;
}

std::unexpected<Error> invalid(std::string why) {
    return fail("invalid Base64: " + std::move(why));
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) { return base64_encode_between({}, bytes, {}); }

std::string base64_encode_between(std::string_view before, std::span<const unsigned char> bytes,
                                  std::string_view after) {
    const std::size_t full_groups = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    const std::size_t encoded = (full_groups + (rest != 0 ? 1 : 0)) * 4;
    const std::size_t length = before.size() + encoded + after.size();

    std::string out;
    // Screenshots run to megabytes: write straight into the buffer, no
    // zero-fill first and no per-character append.
    out.resize_and_overwrite(length, [&](char* dst, std::size_t) {
        dst = std::copy(before.begin(), before.end(), dst);
        const unsigned char* src = bytes.data();
        for (std::size_t g = 0; g < full_groups; ++g) {
            const std::uint32_t v = (std::uint32_t{src[0]} << 16) |
                                    (std::uint32_t{src[1]} << 8) | std::uint32_t{src[2]};
            std::memcpy(dst, pairs[v >> 12].data(), 2);
            std::memcpy(dst + 2, pairs[v & 0xFFF].data(), 2);
            src += 3;
            dst += 4;
        }
        if (rest == 1) {
            const std::uint32_t v = std::uint32_t{src[0]} << 16;
            dst[0] = alphabet[v >> 18];
            dst[1] = alphabet[(v >> 12) & 0x3F];
            dst[2] = '=';
            dst[3] = '=';
        } else if (rest == 2) {
            const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8);
            dst[0] = alphabet[v >> 18];
            dst[1] = alphabet[(v >> 12) & 0x3F];
            dst[2] = alphabet[(v >> 6) & 0x3F];
            dst[3] = '=';
        }
        if (rest != 0) dst += 4;
        std::copy(after.begin(), after.end(), dst);
        return length;
    });
    return out;
}

std::expected<std::vector<unsigned char>, Error> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return invalid("length " + std::to_string(text.size()) + " is not a multiple of 4");
    }

    // Padding may only be the last one or two characters.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text[text.size() - 2] == '=') ? 2 : 1;
    const std::size_t body = text.size() - pad;

    for (std::size_t i = 0; i < body; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::uint8_t v = decode_table[c];
        if (v == padding) {
            return invalid("padding '=' at offset " + std::to_string(i) +
                           " is not one of the last two characters");
        }
        if (v == not_base64) {
            return invalid("character " + describe_char(c) + " at offset " + std::to_string(i) +
                           " is outside the standard alphabet");
        }
    }

    std::vector<unsigned char> out(text.size() / 4 * 3 - pad);
    unsigned char* dst = out.data();

    const std::size_t full_groups = (pad == 0 ? text.size() : text.size() - 4) / 4;
    const char* src = text.data();
    for (std::size_t g = 0; g < full_groups; ++g, src += 4) {
        const std::uint32_t v = (std::uint32_t{decode_table[static_cast<unsigned char>(src[0])]} << 18) |
                                (std::uint32_t{decode_table[static_cast<unsigned char>(src[1])]} << 12) |
                                (std::uint32_t{decode_table[static_cast<unsigned char>(src[2])]} << 6) |
                                std::uint32_t{decode_table[static_cast<unsigned char>(src[3])]};
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
        dst += 3;
    }

    if (pad != 0) {
        const std::uint32_t a = decode_table[static_cast<unsigned char>(src[0])];
        const std::uint32_t b = decode_table[static_cast<unsigned char>(src[1])];
        // Bits below the last whole byte must be zero; otherwise several
        // texts would decode to the same bytes.
        if (pad == 2) {
            if ((b & 0x0F) != 0) {
                return invalid("non-zero bits after the last byte (offset " +
                               std::to_string(text.size() - 3) + ")");
            }
            dst[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
        } else {
            const std::uint32_t c = decode_table[static_cast<unsigned char>(src[2])];
            if ((c & 0x03) != 0) {
                return invalid("non-zero bits after the last byte (offset " +
                               std::to_string(text.size() - 2) + ")");
            }
            const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
            dst[0] = static_cast<unsigned char>(v >> 16);
            dst[1] = static_cast<unsigned char>(v >> 8);
        }
    }
    return out;
}

}  // namespace quorvel
