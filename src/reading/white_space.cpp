#include "reading/white_space.h"

#include <cstddef>

#include "app/utf8.h"

namespace quorvel {
namespace {

// Decodes a sequence utf8_sequence_at has already found well-formed.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    const char32_t lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t value = byte(0) & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
    return value;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (!is_white_space(lead)) return false;
            ++i;
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence_at(text, i);
        if (!sequence.valid || !is_white_space(decode(text, i, sequence.length))) return false;
        i += sequence.length;
    }
    return true;
}

}  // namespace quorvel
