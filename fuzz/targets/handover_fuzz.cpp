// The hand-over payload reader. Input: one byte choosing the layout
// (0: current, 1: older, other: an unknown one), then the payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/handover.h"
#include "app/utf8.h"
#include "check.h"

namespace {

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const quorvel::Utf8Sequence sequence = quorvel::utf8_sequence_at(text, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t layout = data[0] == 0   ? quorvel::handover_current_layout
                                 : data[0] == 1 ? quorvel::handover_older_layout
                                                : 0x600u + data[0];
    const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto handover = quorvel::read_handover_payload(layout, payload);
    if (layout != quorvel::handover_current_layout && layout != quorvel::handover_older_layout) {
        fuzz_check(!handover, "an unknown layout gives nothing to act on");
        return 0;
    }
    fuzz_check(handover.has_value(), "both known layouts are always read");

    // Both layouts are read as UTF-8 with invalid sequences replaced.
    fuzz_check(valid_utf8(handover->working_directory), "the directory is valid UTF-8");
    for (const auto& arg : handover->args) fuzz_check(valid_utf8(arg), "every argument is valid UTF-8");

    if (layout == quorvel::handover_current_layout) {
        // Valid text comes through unchanged: building the payload again
        // from what was read gives back the very bytes.
        if (valid_utf8(payload)) {
            fuzz_check(quorvel::build_handover_payload(handover->working_directory, handover->args) == payload,
                       "a valid payload reads back to itself");
        }
    } else {
        std::string joined = handover->working_directory;
        for (const auto& arg : handover->args) joined += "|" + arg;
        const std::string_view text = payload.substr(0, payload.find('\0'));
        if (valid_utf8(text)) fuzz_check(joined == text, "the older layout is the text up to the first NUL, split at '|'");
    }
    return 0;
}
