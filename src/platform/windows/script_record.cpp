#include "platform/windows/script_record.h"

#include <string>

#include "app/json_string.h"
#include "platform/windows/wide_string.h"

namespace quorvel::win {
namespace {

// Text that is not valid UTF-8 is written as null: the record reports
// exactly what it was given or says it could not.
std::string literal_or_null(std::string_view text) {
    auto literal = json_string_literal(text);
    return literal ? *std::move(literal) : std::string("null");
}

}  // namespace

std::optional<ScriptRecord> ScriptRecord::open(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::FILE* file = _wfopen(to_wide(path).c_str(), L"ab");
    if (file == nullptr) return std::nullopt;
    return ScriptRecord(file);
}

void ScriptRecord::script(std::string_view text) {
    write_line(R"({"event":"script","text":)" + literal_or_null(text) + "}");
}

void ScriptRecord::load_reader(std::string_view url) {
    write_line(R"({"event":"load","page":"reader","url":)" + literal_or_null(url) + "}");
}

void ScriptRecord::load_fallback() { write_line(R"({"event":"load","page":"fallback"})"); }

void ScriptRecord::write_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fputc('\n', file_.get());
    std::fflush(file_.get());
}

}  // namespace quorvel::win
