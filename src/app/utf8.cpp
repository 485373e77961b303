#include "app/utf8.h"

namespace quorvel {

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The narrowed second-byte ranges after E0, ED, F0 and F4 are what reject
    // overlong forms, surrogates and values past U+10FFFF.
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
        return {false, 1};  // stray continuation byte, C0/C1, or F5..FF
    }
    std::size_t matched = 1;
    while (matched < length && at + matched < text.size()) {
        const unsigned char next = byte(at + matched);
        const bool fits = matched == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) break;
        ++matched;
    }
    return {matched == length, matched};
}

}  // namespace quorvel
