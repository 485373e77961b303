#pragma once

#include <string_view>

namespace quorvel {

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// True when the UTF-8 text is empty or holds only White_Space characters,
// i.e. nothing is left once white space is trimmed from both ends. A byte
// that is not part of well-formed UTF-8 counts as content.
bool is_blank(std::string_view text);

}  // namespace quorvel
