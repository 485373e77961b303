#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// One step through UTF-8 text at a byte of 0x80 or more: a well-formed
// sequence and its length, or an ill-formed one and the length of its
// maximal ill-formed prefix (what a replacement character stands for).
struct Utf8Sequence {
    bool valid;
    std::size_t length;  // at least 1
};

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at);

}  // namespace quorvel
