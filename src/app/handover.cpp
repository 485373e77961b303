#include "app/handover.h"

#include "app/utf8.h"

namespace quorvel {
namespace {

// Decodes UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
std::string repair_utf8(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            out += in[i++];
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence_at(in, i);
        if (sequence.valid) out.append(in.substr(i, sequence.length));
        else out += replacement;
        i += sequence.length;
    }
    return out;
}

Handover split(std::string_view text, char separator) {
    Handover handover;
    std::size_t start = 0;
    std::size_t cut = text.find(separator);
    handover.working_directory = std::string(text.substr(0, cut));
    while (cut != std::string_view::npos) {
        start = cut + 1;
        cut = text.find(separator, start);
        handover.args.emplace_back(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
    }
    return handover;
}

}  // namespace

InstanceNames instance_names(std::string_view identifier) {
    const std::string base(identifier);
    return {base + "-sim", base + "-sic", base + "-siw"};
}

std::string build_handover_payload(std::string_view working_directory, std::span<const std::string> args) {
    std::string payload(working_directory);
    for (const auto& arg : args) {
        payload += '\0';
        payload += arg;
    }
    return payload;
}

std::optional<Handover> read_handover_payload(std::uint32_t layout, std::string_view payload) {
    if (layout == handover_current_layout) return split(repair_utf8(payload), '\0');
    if (layout == handover_older_layout) return split(repair_utf8(payload.substr(0, payload.find('\0'))), '|');
    return std::nullopt;
}

}  // namespace quorvel
