// The JSON string literal writer for bridge calls. Valid UTF-8 must come
// out as a literal that a JSON reader turns back into the very same bytes,
// written with the allowed escapes only; anything else must be refused.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/json_string.h"
#include "check.h"

namespace {

// An independent UTF-8 check (code point by code point, by value rather than
// by the byte ranges the program uses): shortest form, no surrogates,
// nothing past U+10FFFF.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Only \" \\ \b \t \n \f \r and \u00XX for the other controls; no raw
// control byte; every other byte exactly as it was.
bool uses_only_allowed_escapes(std::string_view literal) {
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        const auto c = static_cast<unsigned char>(literal[i]);
        if (c < 0x20) return false;
        if (c == '"') return false;  // a quote inside must be escaped
        if (c != '\\') continue;
        const char e = literal[++i];
        if (std::string_view("\"\\btnfr").find(e) != std::string_view::npos) continue;
        if (e != 'u' || literal.size() - i < 6) return false;
        if (literal.substr(i + 1, 2) != "00" || !is_lower_hex(literal[i + 3]) || !is_lower_hex(literal[i + 4])) {
            return false;
        }
        const int value = std::stoi(std::string(literal.substr(i + 3, 2)), nullptr, 16);
        if (value >= 0x20 || value == 0x08 || value == 0x09 || value == 0x0A || value == 0x0C || value == 0x0D) {
            return false;  // those have a short escape, or need none
        }
        i += 4;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto literal = quorvel::json_string_literal(text);

    if (!valid_utf8(text)) {
        fuzz_check(!literal.has_value(), "text that is not valid UTF-8 is refused");
        return 0;
    }
    fuzz_check(literal.has_value(), "valid UTF-8 is always written");
    fuzz_check(literal->size() >= 2 && literal->front() == '"' && literal->back() == '"', "the literal is quoted");
    fuzz_check(uses_only_allowed_escapes(*literal), "only the allowed escapes are used");

    const auto parsed = nlohmann::json::parse(*literal, nullptr, /*allow_exceptions=*/false);
    fuzz_check(!parsed.is_discarded() && parsed.is_string(), "the literal is one JSON string");
    fuzz_check(parsed.get_ref<const std::string&>() == text, "the literal reads back to the same bytes");
    return 0;
}
