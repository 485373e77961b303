/*
 * Parses JSON text and reads single fields from it, reporting bad input through return values
 * instead of exceptions. Each reader looks its key up once and checks the type before converting,
 * so a missing key and a wrong type look the same to the caller.
 */
#include "platform/linux/wayland/json_fields.h"

#include <cmath>
#include <limits>

namespace quorvel::gtk {

using nlohmann::json;

std::expected<json, Error> parse_json(std::string_view text, const char* what) {
    // The false turns the parser's exceptions off; a syntax error then comes back as a discarded
    // value, tested next.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return fail(std::string(what) + " is not JSON");
    return value;
}

std::optional<std::int32_t> int_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    // The range is checked before the cast, which could not hold a larger value. 1919.6 becomes
    // 1920, while 3000000000 gives nullopt.
    if (!std::isfinite(value) || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(std::lround(value));
}

std::optional<double> number_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

bool bool_field(const json& object, const char* key, bool otherwise) {
    const auto found = object.find(key);
    // Only a JSON true or false counts: a 0, a 1 or the text "true" gives the fallback.
    if (found == object.end() || !found->is_boolean()) return otherwise;
    return found->get<bool>();
}

std::string string_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

}  // namespace quorvel::gtk
