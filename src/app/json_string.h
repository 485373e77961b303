#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"

namespace quorvel {

// Writes `text` as a JSON string literal for a bridge call: quote and
// backslash escaped; \b \t \n \f \r for those five controls; every other
// character below U+0020 as \u00XX (lower-case hex); everything else,
// including "/", U+2028 and U+2029, copied as UTF-8. Text that is not valid
// UTF-8 (overlong forms, surrogates, values past U+10FFFF, truncated
// sequences) is refused.
std::expected<std::string, Error> json_string_literal(std::string_view text);

}  // namespace quorvel
