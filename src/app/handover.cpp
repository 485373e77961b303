#include "app/handover.h"

namespace quorvel {
namespace {

// Decodes UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
std::string repair_utf8(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(in[at]); };
    while (i < in.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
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
        }
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && i + valid < in.size()) {
            const unsigned char next = byte(i + valid);
            const bool fits = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
            if (!fits) break;
            ++valid;
        }
        if (length != 0 && valid == length) {
            out.append(in.substr(i, length));
            i += length;
        } else {
            out += replacement;
            i += valid == 0 ? 1 : valid;
        }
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
    if (layout == handover_older_layout) return split(payload.substr(0, payload.find('\0')), '|');
    return std::nullopt;
}

}  // namespace quorvel
