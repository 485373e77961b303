// The lookup of a request path on the program's own URI scheme.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "app/local_content.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);

    // The program's own table: every path answers with the fallback page.
    static constexpr quorvel::LocalContentEntry only_page[] = {{"/index.html", "text/html"}};
    const auto page = quorvel::find_local_content(only_page, path);
    fuzz_check(page && page->key == "/index.html", "every path answers with the fallback page");

    // A fuller table: the answer is always one of its entries, and a table
    // with "/index.html" always answers.
    static constexpr quorvel::LocalContentEntry table[] = {
        {"/index.html", "text/html"},    {"/about.html", "text/html"},      {"/docs/index.html", "text/html"},
        {"/a b.txt", "text/plain"},      {"/100%.txt", "text/plain"},       {"/%41", "text/plain"},
        {"/x/y", "application/json"},
    };
    const auto entry = quorvel::find_local_content(table, path);
    fuzz_check(entry.has_value(), "a table holding /index.html always answers");
    fuzz_check(std::ranges::any_of(table, [&](const auto& e) { return e.key == entry->key; }),
               "the answer is an entry of the table");

    // Without "/index.html" there may be no answer, but never a foreign one.
    const auto partial = quorvel::find_local_content(std::span(table).subspan(1), path);
    if (partial) {
        fuzz_check(std::ranges::any_of(std::span(table).subspan(1), [&](const auto& e) { return e.key == partial->key; }),
                   "the answer is an entry of the table");
    }

    // Percent-decoding: a path without "%" or a trailing "/" written wholly
    // in escapes (upper- or lower-case hex) finds the same entry.
    if (path.find('%') == std::string_view::npos && !path.ends_with('/')) {
        static constexpr char upper[] = "0123456789ABCDEF";
        static constexpr char lower[] = "0123456789abcdef";
        std::string escaped;
        for (std::size_t i = 0; i < path.size(); ++i) {
            const auto c = static_cast<unsigned char>(path[i]);
            const char* hex = i % 2 == 0 ? upper : lower;
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        }
        const auto same = quorvel::find_local_content(table, escaped);
        fuzz_check(same && same->key == entry->key, "an escaped path finds what the plain one finds");
    }
    return 0;
}
