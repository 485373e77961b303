// Differential check of json_string_literal against a real JavaScript engine:
// every literal is evaluated by Node as JavaScript source and parsed by its
// JSON.parse, and both results must give back the original bytes.

#include "app/json_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Fixed so that a failure can be reproduced; printed with every run.
constexpr std::uint64_t kSeed = 20280229;
constexpr int kStringCount = 2000;

// Raw engine output only: std::mt19937_64's sequence is fixed by the
// language, whereas the standard distributions may differ between libraries.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    // The result lies in 0 to n - 1, and n must not be zero. One call uses up exactly one engine
    // output, so adding, dropping or reordering calls changes the strings that a given seed yields
    // from there on.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine_() % n); }
    // Both ends are included: in(8, 40) asks for below(33), gets 0 to 32 and returns 8 to 40. The
    // full 32-bit range would not work, as its count wraps to zero.
    std::uint32_t in(std::uint32_t low, std::uint32_t high) { return low + below(high - low + 1); }

private:
    std::mt19937_64 engine_;
};

// Picks the encoding length by range and fills it from the top bits down: U+05D0 gives 0xC0 | 0x17
// and 0x80 | 0x10, the bytes D7 90. Surrogates and values above 0x10FFFF are not checked for, so
// callers have to keep them out or the result is not valid UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    const auto byte = [&](std::uint32_t b) { out += static_cast<char>(static_cast<unsigned char>(b)); };
    if (cp < 0x80) {
        byte(cp);
    } else if (cp < 0x800) {
        byte(0xC0 | (cp >> 6));
        byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        byte(0xE0 | (cp >> 12));
        byte(0x80 | ((cp >> 6) & 0x3F));
        byte(0x80 | (cp & 0x3F));
    } else {
        byte(0xF0 | (cp >> 18));
        byte(0x80 | ((cp >> 12) & 0x3F));
        byte(0x80 | ((cp >> 6) & 0x3F));
        byte(0x80 | (cp & 0x3F));
    }
}

template <std::size_t N>
std::uint32_t pick(Random& r, const std::uint32_t (&choices)[N]) {
    return choices[r.below(static_cast<std::uint32_t>(N))];
}

// Appends one piece, weighted towards the characters that are easy to get
// wrong in a string literal.
void append_piece(std::string& out, Random& r) {
    static constexpr std::uint32_t kAsciiTricky[] = {'"', '\\', '/', '\'', '`', '$', '{', 0x7F};
    static constexpr std::uint32_t kSurrogateNeighbours[] = {0xD7FE, 0xD7FF, 0xE000, 0xE001,
                                                             0xFEFF, 0xFFFD, 0xFFFE, 0xFFFF};
    static constexpr std::uint32_t kLineAndFormat[] = {0x2028, 0x2029, 0x0085, 0x00A0, 0x200B,
                                                       0x200D, 0x200E, 0x200F, 0x2060};
    static constexpr std::uint32_t kBidi[] = {0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                                              0x2066, 0x2067, 0x2068, 0x2069, 0x061C};
    static constexpr std::uint32_t kBoundaries[] = {0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};

    // The number of case labels is the weight: control characters get 4 of 24 draws, a single bidi
    // mark 1. The bound has to grow with new labels, or they are not reached; a draw without a
    // label, now only 23, goes to the default.
    switch (r.below(24)) {
        case 0: case 1: case 2: case 3:
            append_utf8(out, r.in(0x00, 0x1F));
            break;
        case 4: case 5: case 6:
            append_utf8(out, pick(r, kAsciiTricky));
            break;
        case 7: case 8:
            append_utf8(out, r.in(0x20, 0x7E));
            break;
        case 9: {  // a long plain run, as in ordinary reading text
            const std::uint32_t length = r.in(8, 40);
            for (std::uint32_t i = 0; i < length; ++i) append_utf8(out, r.in(0x20, 0x7E));
            break;
        }
        case 10: case 11:
            append_utf8(out, pick(r, kSurrogateNeighbours));
            break;
        case 12: case 13:
            append_utf8(out, pick(r, kLineAndFormat));
            break;
        case 14: case 15:
            append_utf8(out, r.in(0x1F300, 0x1FAFF));  // emoji and pictographs
            break;
        case 16:
            append_utf8(out, r.in(0x10000, 0x10FFFF));
            break;
        case 17: case 18:
            append_utf8(out, r.in(0x0590, 0x05FF));  // Hebrew
            break;
        case 19: case 20:
            append_utf8(out, r.in(0x0600, 0x06FF));  // Arabic
            break;
        case 21:
            append_utf8(out, pick(r, kBidi));
            break;
        case 22:
            append_utf8(out, pick(r, kBoundaries));
            break;
        default: {
            // Draws from a range 0x800 short, then shifts the upper part: 0xD7FF stays, 0xD800
            // becomes 0xE000 and the top value 0xF7FF becomes 0xFFFF, so no surrogate comes out
            // and nothing above them is lost.
            std::uint32_t cp = r.in(0x80, 0xFFFF - 0x800);
            if (cp >= 0xD800) cp += 0x800;  // step over the surrogate range
            append_utf8(out, cp);
            break;
        }
    }
}

// One generator serves the whole list, so each string depends on the draws before it. Changing
// count alone leaves the leading strings as they were, so a shorter run still contains an early
// failure.
std::vector<std::string> random_strings(std::uint64_t seed, int count) {
    Random r(seed);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string s;
        // About one string in ten is long; the others take 0 to 24 pieces, so empty strings can
        // turn up too.
        const std::uint32_t pieces = r.below(10) == 0 ? r.in(40, 120) : r.below(25);
        for (std::uint32_t p = 0; p < pieces; ++p) append_piece(s, r);
        out.push_back(std::move(s));
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The loop variable is unsigned so that b >> 4 stays within 0 to 15; a signed char holding
    // 0xC3 would index before the table. The digits are lower case to match what Node's
    // toString('hex') writes.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Owns one fresh directory for its own lifetime and deletes it with its contents. Copying is
// disabled because two owners would both remove the same path. path() is empty if no directory
// could be made, which the caller has to check.
class TempDir {
public:
    TempDir() {
        std::random_device entropy;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            fs::path candidate = fs::temp_directory_path() /
                                 ("quorvel-json-node-" + std::to_string(entropy()));
            std::error_code ec;
            // create_directory returns false for a directory that already exists, so one left by
            // another run is not taken over and the loop tries a new name.
            if (fs::create_directory(candidate, ec)) path_ = std::move(candidate);
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string shell_quote(const std::string& s) {
#ifdef _WIN32
    return "\"" + s + "\"";
#else
    std::string out = "'";
    for (char c : s) {
        // Between single quotes only the closing one is special, so a quote ends the string, adds
        // an escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
#endif
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened gives an empty string, not an error; for the results this shows
    // up later as zero rows.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Evaluates every literal as source (`out.push(<literal>);`) and again
// through JSON.parse, reading the literal from a separate file one per line;
// writes "<source hex> <JSON.parse hex>" per string. Hex of the UTF-8 bytes
// keeps Node's own serialiser out of the comparison.
std::string node_script(const std::vector<std::string>& literals) {
    // The literals go into the source untouched, so a single malformed one can be a syntax error
    // that stops the whole script and shows as a non-zero exit status, not as one bad row. Strict
    // mode also rejects old octal escapes.
    std::string js =
        "'use strict';\n"
        "const fs = require('fs');\n"
        "const out = [];\n";
    for (const std::string& literal : literals) {
        js += "out.push(";
        js += literal;
        js += ");\n";
    }
    js +=
        "const hex = (s) => Buffer.from(s, 'utf8').toString('hex');\n"
        "const lines = fs.readFileSync(process.argv[2], 'utf8').split('\\n');\n"
        "const rows = out.map((s, i) => {\n"
        "  let parsed;\n"
        "  try { parsed = hex(JSON.parse(lines[i])); }\n"
        "  catch (e) { parsed = 'JSON.parse-failed:' + String(e.message).replace(/\\s/g, '_'); }\n"
        "  return hex(s) + ' ' + parsed;\n"
        "});\n"
        "fs.writeFileSync(process.argv[3], rows.join('\\n') + '\\n');\n";
    return js;
}

TEST(JsonStringLiteralNode, NodeReadsEveryLiteralBackAsTheOriginalText) {
    std::cout << "[ seed     ] " << kSeed << " (" << kStringCount << " strings)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(kSeed));

    const char* from_env = std::getenv("QUORVEL_NODE");
    const std::string node = (from_env != nullptr && *from_env != '\0') ? from_env : "node";

    const std::vector<std::string> inputs = random_strings(kSeed, kStringCount);
    std::vector<std::string> literals;
    literals.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto literal = json_string_literal(inputs[i]);
        ASSERT_TRUE(literal.has_value()) << "string " << i << " (bytes " << hex(inputs[i])
                                         << ") refused: " << literal.error().message;
        literals.push_back(std::move(*literal));
    }

    TempDir dir;
    ASSERT_FALSE(dir.path().empty()) << "could not create a temporary directory";
    // The .cjs ending makes Node treat the script as CommonJS, which its require call needs,
    // whatever package settings surround the directory.
    const fs::path script = dir.path() / "eval.cjs";
    const fs::path literal_lines = dir.path() / "literals.txt";
    const fs::path results = dir.path() / "results.txt";
    const fs::path errors = dir.path() / "stderr.txt";
    {
        // Both files are closed before Node starts so that buffered text reaches them, and before
        // the check because a failed flush may show only then.
        std::ofstream js(script, std::ios::binary);
        js << node_script(literals);
        js.close();
        std::ofstream lines(literal_lines, std::ios::binary);
        for (const std::string& literal : literals) lines << literal << '\n';
        lines.close();
        ASSERT_FALSE(js.fail() || lines.fail()) << "could not write into " << dir.path();
    }

    std::string command = shell_quote(node) + " " + shell_quote(script.string()) + " " +
                          shell_quote(literal_lines.string()) + " " +
                          shell_quote(results.string()) + " 2>" + shell_quote(errors.string());
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd.exe strips one outer pair of quotes
#endif
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << "could not run Node (\"" << node
                         << "\"; set QUORVEL_NODE to its path). Command: " << command
                         << "\nIts error output:\n" << read_file(errors);

    std::istringstream rows(read_file(results));
    std::string row;
    std::size_t index = 0;
    std::size_t mismatches = 0;
    std::string first_failure;
    // index is tested before reading and survives the loop as the number of rows compared, so a
    // short result file is caught below.
    for (; index < inputs.size() && std::getline(rows, row); ++index) {
        // An empty input gives a row of just one space, hence two empty halves that equal the hex
        // of nothing. Without a space the whole row counts as the source result and the JSON half
        // is empty.
        const std::size_t space = row.find(' ');
        const std::string expected = hex(inputs[index]);
        const std::string from_source = row.substr(0, space);
        const std::string from_json = space == std::string::npos ? "" : row.substr(space + 1);
        if (from_source == expected && from_json == expected) continue;
        // The temporary files are removed when the test ends, so the first mismatch is kept in
        // full and later ones are only counted.
        if (mismatches++ == 0) {
            first_failure = "string " + std::to_string(index) + ": input bytes " + expected +
                            "\n  literal " + testing::PrintToString(literals[index]) +
                            "\n  evaluated as source: " + from_source +
                            "\n  through JSON.parse:  " + from_json;
        }
    }
    EXPECT_EQ(index, inputs.size()) << "Node wrote back only " << index << " results";
    EXPECT_EQ(mismatches, 0u) << mismatches << " of " << inputs.size()
                              << " strings differ; first " << first_failure;
}

}  // namespace
}  // namespace quorvel
