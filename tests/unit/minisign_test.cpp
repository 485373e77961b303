/*
 * Tests the minisign verifier against keys and signatures produced on the spot by the real tool.
 * The Minisign fixture makes a temporary directory with two key pairs for each test, and its sign
 * method writes the data, runs the tool and returns the signature file's text. Tests then split
 * that text into lines, alter one thing, encode the result in Base64 and check the verifier's
 * verdict and the start or whole of its message. Helpers throw on trouble, and tests on plain
 * values, such as the version field search, do without the tool.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/base64.h"
#include "app/semver.h"

// POSIX leaves this declaration to the program; it is passed on so that the spawned tool inherits
// the test's environment.
extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Fixtures come from the real minisign tool, so the parser is checked
// against the format as the tool writes it rather than as we believe it is.
// Test helpers throw: the test then fails with the message.
std::string minisign_program() {
    const char* configured = std::getenv("QUORVEL_MINISIGN");
    // A variable that is set but empty counts as unset. The bare name is later looked up on PATH.
    return (configured != nullptr && *configured != '\0') ? configured : "minisign";
}

std::string read_file(const fs::path& path) {
    // Binary mode keeps each byte as it is, so line ends reach the parser exactly as the tool
    // wrote them.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A newline ends a line and does not start another: "a\nb\n" gives two lines, "a\n\n" gives "a"
// and an empty one, and empty text gives none. A last line without a newline is still returned.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a newline, end is npos and substr takes the whole rest; the loop must then stop,
        // since npos + 1 would wrap to 0 and remove nothing.
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Puts the ending after the last line too, so splitting a text that ends in a newline and joining
// it again gives the same text.
std::string join_lines(const std::vector<std::string>& lines, std::string_view ending = "\n") {
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += ending;
    }
    return out;
}

std::string to_text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// Turns a decoding error into an exception, so helpers can use the bytes directly and a bad
// fixture fails the test with its reason.
std::vector<unsigned char> decode_or_throw(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return *bytes;
}

// Wraps a whole minisign file in Base64, the form verify_update_signature expects, on top of the
// Base64 already inside its lines.
std::string encode_text(std::string_view text) {
    return base64_encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

SemVer version(std::string_view text) {
    auto v = SemVer::parse(text);
    if (!v) throw std::runtime_error(v.error().message);
    return *v;
}

// Fills a package from a fixed seed, so a size gives the same bytes on each run and a failure can
// be repeated. Size 0 gives an empty package.
std::vector<unsigned char> sample_package(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::uint32_t state = 0x12345678u;
    for (auto& b : bytes) {
        // The unsigned arithmetic wraps modulo 2^32 by design. The top byte is taken because the
        // low bits of such a generator repeat after very few steps.
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

// Gives each test its own directory and freshly made keys: "trusted" is the one the verifier is
// told to accept, "other" signs what it must refuse. Key ids therefore change from run to run and
// cannot be written into expected messages.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/quorvel-minisign-XXXXXX";
        // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a mutable buffer.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        }
        // Set only after the directory exists. TearDown runs even when SetUp has thrown, and an
        // empty dir_ tells it that there is nothing to remove.
        dir_ = pattern;
        for (const char* name : {"trusted", "other"}) {
            // -W creates the keys without a password; a password prompt would fail, as the tool
            // gets no input.
            run({"-G", "-W", "-p", key_path(name, "pub"), "-s", key_path(name, "sec")});
        }
    }

    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ignored;
            // The overload with an error code does not throw, so a failed clean-up does not fail a
            // test that passed.
            fs::remove_all(dir_, ignored);
        }
    }

    std::string key_path(std::string_view name, std::string_view kind) const {
        return (dir_ / (std::string(name) + "." + std::string(kind))).string();
    }

    std::string public_key_file(std::string_view name) const { return read_file(key_path(name, "pub")); }

    // The signature file text exactly as minisign wrote it.
    std::string sign(std::string_view key_name, const std::vector<unsigned char>& data,
                     std::string_view trusted_comment, bool legacy) {
        // Numbered names, data1, data2 and so on, keep several signatures made in one test apart.
        const std::string stem = "data" + std::to_string(++files_);
        const std::string data_path = (dir_ / stem).string();
        const std::string sig_path = (dir_ / (stem + ".minisig")).string();
        write_file(data_path, to_text(data));
        std::vector<std::string> args = {"-S", "-W", "-s", key_path(key_name, "sec"), "-m",
                                         data_path, "-t", std::string(trusted_comment), "-x",
                                         sig_path};
        // Without -l the tool makes a pre-hashed signature, marked "ED"; with it, a legacy one,
        // marked "Ed".
        if (legacy) args.push_back("-l");
        run(args);
        return read_file(sig_path);
    }

private:
    // Runs minisign without a shell (trusted comments carry tabs) and with
    // no terminal input; any failure to run it fails the test.
    void run(const std::vector<std::string>& args) {
        const std::string program = minisign_program();
        const std::string log_path = (dir_ / "minisign.log").string();
        // Holds pointers into program and args, which must outlive the spawn call, and ends with
        // the null pointer that marks the end of an argument list. The casts are needed only for
        // the C signature, as posix_spawnp does not modify the strings.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added, so standard error is joined to the log
        // only once descriptor 1 already points there.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int spawn_error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns its error number instead of setting errno, so the returned value
        // goes to strerror.
        if (spawn_error != 0) {
            throw std::runtime_error("cannot run \"" + program +
                                     "\" (set QUORVEL_MINISIGN or put minisign on PATH): " +
                                     std::strerror(spawn_error));
        }
        int status = 0;
        // A signal may interrupt the wait without the child having ended; only then is the call
        // repeated.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
        }
        // WEXITSTATUS has a meaning only after a normal exit, hence the order. A tool killed by a
        // signal is a failure as well, and the log then supplies the tool's own output.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string command = program;
            for (const auto& a : args) command += " " + a;
            throw std::runtime_error("\"" + command + "\" failed:\n" + read_file(log_path));
        }
    }

    fs::path dir_;
    int files_ = 0;
};

// What is altered between signing and verifying. The stages differ: sign_with_other_key acts
// before signing, the data and line changes act on the tool's output, and the last two act on the
// text after the outer Base64 encoding.
enum class Change {
    none,
    tamper_data,
    append_to_data,
    sign_with_other_key,
    replace_line,  // line number `line` becomes `edit`
    flip_global_signature_bit,
    relabel_algorithm,  // swaps "ED" and "Ed"
    unknown_algorithm,
    drop_last_line,
    add_empty_line,
    drop_final_newline,
    crlf_line_ends,
    non_base64_character,
    truncate_base64,
};

// The defaults describe a pre-hashed signature over an unaltered package that must pass for an
// offer of 0.1.2, so a row names only what differs. line counts from 0 and, like edit, is used
// only by replace_line. Designated initialisers must follow the order of declaration, so moving a
// field breaks rows.
struct Case {
    std::string_view name;
    std::string_view comment;
    std::string_view offered = "0.1.2";
    bool legacy = false;
    Change change = Change::none;
    std::string_view expected_error = {};  // start of the message; empty when it must pass
    std::size_t line = 0;
    std::string_view edit = {};
    std::size_t package_size = 70001;
};

// Has tab-separated fields but no version field, so the offered version is not compared and the
// case tests the signatures alone.
constexpr std::string_view plain_comment = "timestamp:1700000000\tfile:quorvel-read.tar.gz";

// Works on the decoded bytes, so the line remains valid Base64 of the same length and the fault
// can be found only by checking the signature itself.
void flip_bit_in_base64_line(std::string& line, std::size_t byte_index) {
    auto bytes = decode_or_throw(line);
    bytes.at(byte_index) ^= 0x04;
    line = base64_encode(bytes);
}

// The first two decoded bytes are the algorithm label. Only they change; key id and signature stay
// as the tool made them.
void set_algorithm(std::string& line, char first, char second) {
    auto bytes = decode_or_throw(line);
    bytes.at(0) = static_cast<unsigned char>(first);
    bytes.at(1) = static_cast<unsigned char>(second);
    line = base64_encode(bytes);
}

TEST_F(Minisign, VerifiesUpdatePackagesSignedByTheTool) {
    // Far beyond what libgcrypt takes in one piece: must be refused, not crash.
    const std::string huge_comment_line = "trusted comment: " + std::string(100000, 'x');
    // Each row's message also shows which check speaks first. A comment edited from version:0.1.3
    // to the offered 0.1.2 fails on the global signature, so a signed version counts only once the
    // comment is proven. In the size-cap row, "over 32769 bytes" states the size of the signed
    // package and not the limit: 32768 bytes still pass. Versions are compared with build
    // metadata, so 0.1.2 and 0.1.2+build.5 differ in both directions.
    const Case cases[] = {
        {.name = "pre-hashed", .comment = plain_comment},
        {.name = "legacy", .comment = plain_comment, .legacy = true, .package_size = 20000},
        {.name = "pre-hashed, empty package", .comment = plain_comment, .package_size = 0},
        {.name = "legacy, empty package", .comment = plain_comment, .legacy = true, .package_size = 0},
        {.name = "empty trusted comment", .comment = ""},
        {.name = "no final newline", .comment = plain_comment, .change = Change::drop_final_newline},

        {.name = "pre-hashed, one byte changed", .comment = plain_comment, .change = Change::tamper_data,
         .expected_error = "signature does not verify"},
        {.name = "legacy, one byte changed", .comment = plain_comment, .legacy = true,
         .change = Change::tamper_data, .expected_error = "signature does not verify", .package_size = 20000},
        {.name = "pre-hashed, byte appended", .comment = plain_comment, .change = Change::append_to_data,
         .expected_error = "signature does not verify"},
        {.name = "another key", .comment = plain_comment, .change = Change::sign_with_other_key,
         .expected_error = "signature was made with another key (key id "},
        {.name = "pre-hashed labelled legacy", .comment = plain_comment, .change = Change::relabel_algorithm,
         .expected_error = "signature does not verify", .package_size = 20000},
        {.name = "legacy at the size cap", .comment = plain_comment, .legacy = true, .package_size = 32768},
        {.name = "legacy over the size cap", .comment = plain_comment, .legacy = true,
         .expected_error = "legacy (\"Ed\") signature over 32769 bytes cannot be checked",
         .package_size = 32769},
        {.name = "huge forged trusted comment", .comment = plain_comment, .change = Change::replace_line,
         .expected_error = "global signature does not verify", .line = 2, .edit = huge_comment_line},
        {.name = "legacy labelled pre-hashed", .comment = plain_comment, .legacy = true,
         .change = Change::relabel_algorithm, .expected_error = "signature does not verify",
         .package_size = 20000},
        {.name = "unknown algorithm", .comment = plain_comment, .change = Change::unknown_algorithm,
         .expected_error = "signature file: unsupported algorithm \"EX\""},
        {.name = "trusted comment edited", .comment = plain_comment, .change = Change::replace_line,
         .expected_error = "global signature does not verify", .line = 2,
         .edit = "trusted comment: timestamp:1700000001\tfile:quorvel-read.tar.gz"},
        {.name = "signed version edited to the offered one", .comment = "version:0.1.3",
         .change = Change::replace_line, .expected_error = "global signature does not verify", .line = 2,
         .edit = "trusted comment: version:0.1.2"},
        {.name = "untrusted comment label missing", .comment = plain_comment, .change = Change::replace_line,
         .expected_error = "signature file: first line does not start with \"untrusted comment: \"",
         .line = 0, .edit = "signature from minisign secret key"},
        {.name = "trusted comment label missing", .comment = "version:0.1.2", .change = Change::replace_line,
         .expected_error = "signature file: third line does not start with \"trusted comment: \"",
         .line = 2, .edit = "version:0.1.2"},
        {.name = "global signature altered", .comment = plain_comment,
         .change = Change::flip_global_signature_bit, .expected_error = "global signature does not verify"},

        {.name = "three lines", .comment = plain_comment, .change = Change::drop_last_line,
         .expected_error = "signature file: expected 4 lines, found 3"},
        {.name = "empty fifth line", .comment = plain_comment, .change = Change::add_empty_line,
         .expected_error = "signature file: expected 4 lines, found 5"},
        {.name = "CRLF line ends", .comment = plain_comment, .change = Change::crlf_line_ends,
         .expected_error = "signature file: carriage return"},
        {.name = "character outside Base64", .comment = plain_comment, .change = Change::non_base64_character,
         .expected_error = "signature: invalid Base64: character 0x2A '*' at offset 10"},
        {.name = "Base64 cut short", .comment = plain_comment, .change = Change::truncate_base64,
         .expected_error = "signature: invalid Base64: length"},

        {.name = "version equal", .comment = "version:0.1.2"},
        {.name = "version with v", .comment = "version:v0.1.2"},
        {.name = "version with vv", .comment = "version:vv0.1.2"},
        {.name = "version among other fields", .comment = "timestamp:123\tfile:x\tversion:0.1.2"},
        {.name = "version first of several fields", .comment = "version:0.1.2\ttimestamp:123"},
        {.name = "version with pre-release and build", .comment = "version:0.1.2-beta.1+build.5",
         .offered = "0.1.2-beta.1+build.5"},
        {.name = "version in legacy signature", .comment = "version:0.1.2", .legacy = true,
         .package_size = 20000},
        {.name = "only a look-alike field", .comment = "myversion:0.1.3\tfile:version:0.1.3"},
        {.name = "version differs", .comment = "version:0.1.3",
         .expected_error = "signed version 0.1.3 differs from the offered 0.1.2"},
        {.name = "version with v differs", .comment = "version:v0.1.3",
         .expected_error = "signed version 0.1.3 differs from the offered 0.1.2"},
        {.name = "version differs among other fields", .comment = "timestamp:123\tversion:0.1.3\tfile:x",
         .expected_error = "signed version 0.1.3 differs from the offered 0.1.2"},
        {.name = "build metadata differs", .comment = "version:0.1.2+build.5",
         .expected_error = "signed version 0.1.2+build.5 differs from the offered 0.1.2"},
        {.name = "pre-release missing from offer", .comment = "version:0.1.2-rc.1",
         .expected_error = "signed version 0.1.2-rc.1 differs from the offered 0.1.2"},
        {.name = "offer has build metadata the signature lacks", .comment = "version:0.1.2",
         .offered = "0.1.2+build.5",
         .expected_error = "signed version 0.1.2 differs from the offered 0.1.2+build.5"},
        {.name = "legacy, version differs", .comment = "version:0.1.3", .legacy = true,
         .expected_error = "signed version 0.1.3 differs", .package_size = 20000},
        {.name = "version too short", .comment = "version:0.1",
         .expected_error = "signed version field \"0.1\" is unusable: invalid version"},
        {.name = "version empty", .comment = "file:x\tversion:",
         .expected_error = "signed version field \"\" is unusable"},
        {.name = "only v", .comment = "version:v",
         .expected_error = "signed version field \"v\" is unusable"},
        {.name = "capital V", .comment = "version:V0.1.2",
         .expected_error = "signed version field \"V0.1.2\" is unusable"},
        {.name = "version with space", .comment = "version: 0.1.2",
         .expected_error = "signed version field \" 0.1.2\" is unusable"},
        {.name = "two version fields", .comment = "version:0.1.2\tversion:0.1.2",
         .expected_error = "trusted comment has more than one version field"},
    };

    const std::string public_key = encode_text(public_key_file("trusted"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::vector<unsigned char> package = sample_package(c.package_size);
        // Has to be chosen before signing, which is why the switch below has nothing left to do
        // for this change.
        const char* signer = c.change == Change::sign_with_other_key ? "other" : "trusted";
        std::vector<std::string> lines = split_lines(sign(signer, package, c.comment, c.legacy));
        // The indexes used below rely on this: 0 is the untrusted comment, 1 the signature, 2 the
        // trusted comment and 3 the global signature.
        ASSERT_EQ(lines.size(), 4u);
        std::string file_ending = "\n";

        switch (c.change) {
            case Change::none:
            case Change::sign_with_other_key:
            case Change::non_base64_character:
            case Change::truncate_base64:
                break;
            // Alters a byte in the middle, number 35000 for the default size of 70001. The
            // signature was made before, so it no longer fits.
            case Change::tamper_data:
                package.at(package.size() / 2) ^= 0x01;
                break;
            case Change::append_to_data:
                package.push_back(0);
                break;
            // The edit includes the label. Leaving "trusted comment: " out of it tests the label
            // check, keeping it tests the global signature.
            case Change::replace_line:
                lines.at(c.line) = c.edit;
                break;
            case Change::flip_global_signature_bit:
                flip_bit_in_base64_line(lines[3], 5);
                break;
            case Change::relabel_algorithm:
                // Gives the signature the label of the other method, so the verifier treats the
                // package the wrong way: it hashes what was signed directly, or the reverse.
                set_algorithm(lines[1], 'E', c.legacy ? 'D' : 'd');
                break;
            case Change::unknown_algorithm:
                set_algorithm(lines[1], 'E', 'X');
                break;
            case Change::drop_last_line:
                lines.pop_back();
                break;
            case Change::add_empty_line:
                // join_lines ends this empty line too, so the file closes with two newlines and
                // counts five lines.
                lines.emplace_back();
                break;
            case Change::drop_final_newline:
                file_ending = "";
                break;
            case Change::crlf_line_ends:
                // With the newline added later, each line ends in "\r\n". The lines themselves are
                // otherwise correct, so the carriage return must be what gets refused.
                for (auto& line : lines) line += '\r';
                break;
        }
        std::string file = join_lines(lines);
        // join_lines has ended the last line with a newline, and this takes it off again.
        if (file_ending.empty()) file.pop_back();
        std::string signature = encode_text(file);
        // Done after encoding, to damage the outer Base64 and not a line inside the file. The
        // expected message names this same offset, 10.
        if (c.change == Change::non_base64_character) signature[10] = '*';
        // Valid padded Base64 has a length divisible by 4, so one character less is refused for
        // its length.
        if (c.change == Change::truncate_base64) signature.pop_back();

        const auto result = verify_update_signature(public_key, signature, package, version(c.offered));
        if (c.expected_error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value());
            // Only the start is compared, since key ids and some details after it vary.
            EXPECT_TRUE(result.error().message.starts_with(c.expected_error)) << result.error().message;
        }
    }
}

TEST_F(Minisign, ParsesTheToolsFilesFieldByField) {
    const auto key = parse_minisign_public_key(public_key_file("trusted"));
    ASSERT_TRUE(key.has_value()) << key.error().message;
    const std::vector<unsigned char> data = sample_package(1000);
    // Carries a version field with a v and a pre-release, to show further down that the field
    // comes back as written and not normalised.
    const std::string comment = "timestamp:1\tversion:v2.0.0-rc.1";

    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
        const auto sig = parse_minisign_signature(sign("trusted", data, comment, legacy));
        ASSERT_TRUE(sig.has_value()) << sig.error().message;
        EXPECT_EQ(sig->prehashed, !legacy);
        // The id in the signature has to equal the one in the key file, as this is how the
        // verifier recognises a signature by another key.
        EXPECT_EQ(sig->key_id, key->key_id);
        EXPECT_EQ(sig->trusted_comment, comment);
        EXPECT_TRUE(verify_minisign(*key, *sig, data).has_value());

        const auto version_field = signed_version_field(sig->trusted_comment);
        // Two layers: the outer one says the comment was usable, the inner one whether it has a
        // version field.
        ASSERT_TRUE(version_field.has_value());
        EXPECT_EQ(*version_field, std::optional<std::string_view>("v2.0.0-rc.1"));
    }
}

// The ids in the message must match the ones minisign prints on its key files.
TEST_F(Minisign, NamesBothKeyIdsTheWayMinisignPrintsThem) {
    // Takes the id from the end of the key file's comment line and throws if the label before it
    // is not the expected one, so a change in the tool's wording is not mistaken for a wrong id.
    const auto printed_id = [this](std::string_view name) {
        const std::string first_line = split_lines(public_key_file(name)).at(0);
        const std::string_view label = "untrusted comment: minisign public key ";
        if (!first_line.starts_with(label)) throw std::runtime_error("unexpected key comment: " + first_line);
        return first_line.substr(label.size());
    };
    const std::vector<unsigned char> data = sample_package(10);
    // The signature is by "other" while "trusted" is expected, so the message must give both ids
    // in this order: the signer's first, then the trusted one.
    const auto result = verify_update_signature(encode_text(public_key_file("trusted")),
                                                encode_text(sign("other", data, "", false)), data,
                                                version("1.0.0"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "signature was made with another key (key id " + printed_id("other") +
                                          ", trusted key id " + printed_id("trusted") + ")");
}

TEST(MinisignKeyIds, AreShownInHexWithoutLeadingZeros) {
    struct IdCase {
        std::array<unsigned char, 8> id;
        std::string_view shown;
    };
    // The id bytes are stored lowest first: EF CD AB 89 67 45 23 01 reads as 0123456789ABCDEF and
    // is shown without its leading zero. A value of 10 followed by zeros is therefore just "10",
    // while F0 in the last place gives all sixteen digits. Zero itself must still show one digit.
    const IdCase cases[] = {
        {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, "123456789ABCDEF"},
        {{0x10, 0, 0, 0, 0, 0, 0, 0}, "10"},
        {{0, 0, 0, 0, 0, 0, 0, 0xF0}, "F000000000000000"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    // By the same rule, 1 in the first place and A0 in the last read as A000000000000001.
    const MinisignPublicKey key{.key_id = {1, 0, 0, 0, 0, 0, 0, 0xA0}, .key = {}};
    for (const auto& c : cases) {
        // The ids differ in each row, which is enough for the refusal, so the signature fields can
        // be left empty and the tool is not needed.
        const MinisignSignature sig{.prehashed = true, .key_id = c.id, .signature = {},
                                    .trusted_comment = "", .global_signature = {}};
        const auto result = verify_minisign(key, sig, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "signature was made with another key (key id " +
                                              std::string(c.shown) + ", trusted key id A000000000000001)");
    }
}

TEST_F(Minisign, RefusesMalformedPublicKeys) {
    struct KeyCase {
        std::string_view name;
        // Builds the variant from the key file of the current run. The lambdas capture nothing,
        // which is what lets them convert to a plain function pointer.
        std::string (*make)(const std::string& file);  // from the valid key file text
        std::string_view expected_error;               // empty when the key must work
        // Set when make returns text that is already encoded; encoding it again would hide the bad
        // character inside valid Base64.
        bool already_base64 = false;
    };
    // An appended newline adds an empty third line and is refused, while a missing final newline
    // leaves two lines and is accepted. The key line holds 42 bytes: a label of 2, a key id of 8
    // and an Ed25519 key of 32. Its label must be "Ed", so "ED" is refused on a key although
    // signatures may carry it, and a label that cannot be printed is reported in hex.
    const KeyCase cases[] = {
        {"as written", [](const std::string& f) { return f; }, ""},
        {"no final newline", [](const std::string& f) { return f.substr(0, f.size() - 1); }, ""},
        {"not Base64",
         [](const std::string& f) {
             std::string text = encode_text(f);
             // Overwrites a character of the outer encoding; the expected message names the same
             // offset, 20.
             text[20] = '!';
             return text;
         },
         "public key: invalid Base64: character 0x21 '!' at offset 20", true},
        {"only the key line", [](const std::string& f) { return join_lines({split_lines(f).at(1)}); },
         "public key file: expected 2 lines, found 1"},
        {"extra line", [](const std::string& f) { return f + "\n"; },
         "public key file: expected 2 lines, found 3"},
        {"CRLF line ends", [](const std::string& f) { return join_lines(split_lines(f), "\r\n"); },
         "public key file: carriage return"},
        {"comment label missing",
         [](const std::string& f) { return join_lines({"minisign public key", split_lines(f).at(1)}); },
         "public key file: first line does not start with \"untrusted comment: \""},
        {"key one byte short",
         [](const std::string& f) {
             auto lines = split_lines(f);
             auto bytes = decode_or_throw(lines.at(1));
             // Decoding and encoding again keeps the line valid Base64, so its length of 41 bytes
             // is the only thing wrong.
             bytes.pop_back();
             lines[1] = base64_encode(bytes);
             return join_lines(lines);
         },
         "public key file: key line decodes to 41 bytes, expected 42"},
        {"pre-hashed label on the key",
         [](const std::string& f) {
             auto lines = split_lines(f);
             set_algorithm(lines.at(1), 'E', 'D');
             return join_lines(lines);
         },
         "public key file: unsupported algorithm \"ED\""},
        {"unprintable algorithm",
         [](const std::string& f) {
             auto lines = split_lines(f);
             set_algorithm(lines.at(1), '\x00', '\x01');
             return join_lines(lines);
         },
         "public key file: unsupported algorithm 0x0001"},
    };

    const std::vector<unsigned char> data = sample_package(5000);
    // One good signature serves all rows, and its signed version equals the offered 1.0.0, so a
    // refusal can come only from the altered key.
    const std::string signature = encode_text(sign("trusted", data, "version:1.0.0", false));
    const std::string key_file = public_key_file("trusted");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const std::string made = c.make(key_file);
        const std::string key = c.already_base64 ? made : encode_text(made);
        const auto result = verify_update_signature(key, signature, data, version("1.0.0"));
        if (c.expected_error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().message.starts_with(c.expected_error)) << result.error().message;
        }
    }
}

TEST(SignedVersionField, FindsTheFieldAmongTabSeparatedOnes) {
    struct FieldCase {
        std::string_view comment;
        std::optional<std::string_view> expected;
    };
    // A field begins at the start of the comment or right after a tab, and its name is matched
    // with case: "a:version:1.0.0" and "Version:1.0.0" have none. "version:" gives an empty value
    // and not nullopt, which matters because the verifier refuses an empty version but lets a
    // comment without the field pass.
    const FieldCase cases[] = {
        {"", std::nullopt},
        {"version:1.0.0", "1.0.0"},
        {"version:", ""},
        {"a:1\tversion:v2.0.0\tb:2", "v2.0.0"},
        {"a:1\tversion:2.0.0", "2.0.0"},
        {"version:2.0.0\t", "2.0.0"},
        {"\tversion:2.0.0", "2.0.0"},
        {"Version:1.0.0", std::nullopt},
        {"a version:1.0.0", std::nullopt},
        {"a:version:1.0.0", std::nullopt},
        {"version 1.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto field = signed_version_field(c.comment);
        ASSERT_TRUE(field.has_value()) << c.comment << ": " << field.error().message;
        EXPECT_EQ(*field, c.expected) << c.comment;
    }

    // Two fields are refused even when they agree, so the search must go on to the end of the
    // comment instead of stopping at the first match.
    const auto twice = signed_version_field("version:1.0.0\tx:y\tversion:1.0.0");
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "trusted comment has more than one version field");
}

}  // namespace
}  // namespace quorvel
