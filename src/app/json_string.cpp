#include "app/json_string.h"

#include "app/utf8.h"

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
        const Utf8Sequence sequence = utf8_sequence_at(text, i);
        if (!sequence.valid) {
            std::string message = "text is not valid UTF-8: ill-formed sequence at byte offset ";
            message += std::to_string(i);
            message += " (byte 0x";
            message += kHex[c >> 4];
            message += kHex[c & 0x0F];
            message += ')';
            return fail(std::move(message));
        }
        i += sequence.length;
    }
    out.append(text, run_start, size - run_start);
    out += '"';
    return out;
}

}  // namespace quorvel
