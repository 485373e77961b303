#pragma once

#include <chrono>

namespace quorvel {

// How long saving the user's clipboard may go on asking its owner for
// formats before the reading goes ahead. Programs that make their formats
// only when asked (a spreadsheet with a large range copied renders a
// picture of the range) can take seconds for each; the text, asked for
// first, is always waited for, and whatever has not come when this is up
// is not put back.
inline constexpr std::chrono::milliseconds clipboard_save_budget{300};

}  // namespace quorvel
