#include "app/json_string.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorvel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case 0x08: out += "\\b"; return;
        case 0x09: out += "\\t"; return;
        case 0x0A: out += "\\n"; return;
        case 0x0C: out += "\\f"; return;
        case 0x0D: out += "\\r"; return;
        default: {
            const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(u, sizeof u);
        }
    }
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
// The narrowed second-byte ranges after E0, ED, F0 and F4 are what reject
// overlong forms, surrogates and values past U+10FFFF.
std::size_t sequence_length(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;  // stray continuation byte, C0/C1, or F5..FF
    }
    if (available < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

// True when all eight bytes are ASCII that is copied unchanged: no control,
// quote, backslash or byte >= 0x80. Lets long plain runs skip the per-byte
// checks; any doubt falls back to them.
bool plain_ascii_word(const unsigned char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    const std::uint64_t quote = has_zero(x ^ (ones * '"'));
    const std::uint64_t backslash = has_zero(x ^ (ones * '\\'));
    return ((x & highs) | below_space | quote | backslash) == 0;
}

}  // namespace

std::expected<std::string, Error> json_string_literal(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();

    std::string out;
    // Exact when nothing needs escaping, the common case for reading text.
    out.reserve(size + 2);
    out += '"';

    std::size_t run_start = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= 8 && plain_ascii_word(data + i)) {
            i += 8;
            continue;
        }
        const unsigned char c = data[i];
        if (c < 0x80) {
            if (needs_escape(c)) {
                out.append(text, run_start, i - run_start);
                append_escape(out, c);
                run_start = i + 1;
            }
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(data + i, size - i);
        if (length == 0) {
            std::string message = "text is not valid UTF-8: ill-formed sequence at byte offset ";
            message += std::to_string(i);
            message += " (byte 0x";
            message += kHex[c >> 4];
            message += kHex[c & 0x0F];
            message += ')';
            return fail(std::move(message));
        }
        i += length;
    }
    out.append(text, run_start, size - run_start);
    out += '"';
    return out;
}

}  // namespace quorvel
