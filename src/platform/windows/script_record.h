#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::win {

// Where test builds write down what the plain Reader window was asked to
// do; empty in every other build (generated per executable).
std::string_view script_record_path();

// Appends one JSON object per line to the record file and flushes each, so
// a test can follow it while the program runs:
//   {"event":"script","text":"<the script>"}
//   {"event":"load","page":"reader","url":"<address>"}
//   {"event":"load","page":"fallback"}
// Main thread only.
class ScriptRecord {
public:
    // Nothing when the build records nothing or the file cannot be opened.
    static std::optional<ScriptRecord> open(std::string_view path);

    void script(std::string_view text);
    void load_reader(std::string_view url);
    void load_fallback();

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    explicit ScriptRecord(std::FILE* file) : file_(file) {}
    void write_line(std::string_view line);

    std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace quorvel::win
