#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken promise ends the run with a report, like a sanitizer finding, so
// libFuzzer saves the input that showed it.
inline void fuzz_check(bool holds, std::string_view promise) {
    if (holds) return;
    std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(promise.size()), promise.data());
    std::abort();
}
