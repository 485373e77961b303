#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace quorvel::gtk {

// Reading compositors' JSON answers without exceptions: a field that is
// missing or of another type is nullopt (or the fallback).
std::expected<nlohmann::json, Error> parse_json(std::string_view text, const char* what);
// A number that fits 32 bits, rounded.
std::optional<std::int32_t> int_field(const nlohmann::json& object, const char* key);
std::optional<double> number_field(const nlohmann::json& object, const char* key);
bool bool_field(const nlohmann::json& object, const char* key, bool otherwise);
std::string string_field(const nlohmann::json& object, const char* key);

}  // namespace quorvel::gtk
