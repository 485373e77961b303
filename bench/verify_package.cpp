// Update-package signature check: our verify_update_signature against
// `minisign -V` on the same pre-hashed signature of a large package.
//
//   bench_verify_package [--file PATH] [--size-mib N] [--runs N] [--minisign PATH]
//
// Without --file a package of --size-mib (default 200) pseudo-random MiB is
// written to a temporary directory. Both sides read a file the page cache
// already holds. Our program keeps the whole package in memory by design, so
// the read into memory is counted in our peak memory; its time is shown
// apart, as the updater verifies a package it has already downloaded. Prints
// figures only: the exit status is 0 whether the goals are met or not, and
// non-zero only when nothing could be measured.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base64.h"
#include "app/semver.h"
#include "update/minisign.h"

// Makes a temporary key pair with the external minisign program, has it sign the package, times
// its -V in child processes, then times verify_update_signature in this process on the same key,
// signature and bytes. main holds the order: the package must exist before signing, and the
// children must be timed before the package is read into memory. run starts each child and hands
// back its time, peak memory and success in a ChildRun. The steps pass files to one another
// through one temporary directory, which TempDir deletes when main returns. Speed is judged on
// best times, memory on this process's VmHWM.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double mib = 1024.0 * 1024.0;
constexpr std::string_view signed_version = "1.2.3";

struct Options {
    // Empty means that main generates a package of size_mib; otherwise size_mib is not used.
    std::string file;
    std::uint64_t size_mib = 200;
    int runs = 3;
    std::string minisign;
};

// Owns the directory from mkdtemp, so the early returns in main also remove the secret key and the
// generated package. The error_code overload keeps a failed removal from throwing out of the
// destructor.
struct TempDir {
    fs::path path;
    ~TempDir() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident set of this process in KiB.
long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The 6 skips "VmHWM:"; strtol then passes over the blanks and stops at the unit, so
        // "VmHWM:   5120 kB" gives 5120.
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

long ru_maxrss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports this field in KiB, the same unit as VmHWM.
    return usage.ru_maxrss;
}

// ok stays false when the program cannot be started, cannot be waited for, is killed by a signal
// or exits non-zero, so callers check it before using the figures.
struct ChildRun {
    bool ok = false;
    double seconds = 0;
    long max_rss_kib = 0;
};

// Runs a program without a shell; its output goes to `log_path`.
ChildRun run(const std::string& program, const std::vector<std::string>& args,
             const std::string& log_path) {
    // The pointers refer to the strings in program and args, which outlive the spawn call. The
    // const_cast is there because the argument list is declared with plain char pointers, and the
    // null entry ends it.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in order: descriptor 1 must already be the log when 2 is made a
    // copy of it, or errors would go elsewhere. Each run truncates the log, so it holds the latest
    // child's output only.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    ChildRun result;
    const auto start = Clock::now();
    pid_t pid = 0;
    // Searches PATH when the name has no slash, so a plain "minisign" works. The error number is
    // the return value, not errno.
    const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(error));
        return result;
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage with RUSAGE_CHILDREN would mix in
    // earlier ones. A signal that interrupts the wait only restarts it.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return result;
    }
    result.seconds = seconds_since(start);
    result.max_rss_kib = usage.ru_maxrss;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result.ok) {
        std::ifstream log(log_path);
        std::fprintf(stderr, "%s failed:\n%s\n", program.c_str(),
                     std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    }
    return result;
}

bool write_package(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB, reused so we never hold the package here
    // A xorshift generator: the state must not be zero, as zero would produce only zeros. The
    // fixed start gives the same package bytes on each run.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // Cuts the last block to what is left: for 1.5 MiB the first write is 1,048,576 bytes and
        // the second 524,288.
        const std::uint64_t n = std::min<std::uint64_t>(size - written, chunk.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    return static_cast<bool>(out);
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The whole file in one buffer, as the updater holds a downloaded package.
std::optional<std::vector<unsigned char>> read_package(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        close(fd);
        return std::nullopt;
    }
    // Sized once from fstat, because growing a vector while reading would hold the old and new
    // blocks together and raise the peak being measured.
    std::vector<unsigned char> data(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size fstat gave. The length check below turns that,
        // or a read error, into nullopt, so a partial package is not returned; an empty file gives
        // an empty vector.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (done != data.size()) return std::nullopt;
    return data;
}

std::string encode(std::string_view text) {
    return quorvel::base64_encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// Sorts its own copy, so the caller's order stays. For an even count it takes the upper middle
// value: of 4 runs, the third fastest. The list must not be empty, which holds because runs is at
// least 1.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

bool parse_options(int argc, char** argv, Options& options) {
    const char* env = std::getenv("QUORVEL_MINISIGN");
    // The environment sets the default and --minisign, parsed afterwards, replaces it.
    options.minisign = (env != nullptr && *env != '\0') ? env : "minisign";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Each option takes a value, so a last argument standing alone is an error whatever its
        // name.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--file") {
            options.file = value;
        } else if (arg == "--size-mib") {
            options.size_mib = std::strtoull(value, nullptr, 10);
        } else if (arg == "--runs") {
            // Text that is not a number becomes 0 and so 1 run, which keeps median and best from
            // getting an empty list.
            options.runs = std::max(1, std::atoi(value));
        } else if (arg == "--minisign") {
            options.minisign = value;
        } else {
            // i has already moved on to the value, so the option's name is one place back.
            std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
            return false;
        }
    }
    if (options.file.empty() && options.size_mib == 0) {
        std::fprintf(stderr, "--size-mib must be at least 1\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--file PATH] [--size-mib N] [--runs N] [--minisign PATH]\n",
                     argv[0]);
        return 2;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvel-bench-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    TempDir dir{pattern};
    const std::string log = (dir.path / "minisign.log").string();
    const std::string pub = (dir.path / "key.pub").string();
    const std::string sec = (dir.path / "key.sec").string();
    const std::string sig = (dir.path / "package.minisig").string();

    std::string package_path = options.file;
    if (package_path.empty()) {
        package_path = (dir.path / "package.bin").string();
        if (!write_package(package_path, options.size_mib * 1024 * 1024)) {
            std::fprintf(stderr, "cannot write %s\n", package_path.c_str());
            return 1;
        }
    }

    // -W makes a key without a password; otherwise minisign would ask for one, and its standard
    // input is /dev/null.
    if (!run(options.minisign, {"-G", "-W", "-p", pub, "-s", sec}, log).ok) return 1;
    const std::string comment = "timestamp:0\tfile:package\tversion:" + std::string(signed_version);
    // -x puts the signature in the temporary directory, so nothing is written beside a package
    // given with --file.
    const std::vector<std::string> sign_args = {"-S", "-W", "-s", sec, "-m", package_path,
                                                "-t", comment, "-x", sig};
    if (!run(options.minisign, sign_args, log).ok) return 1;
    const auto pub_text = read_text(pub);
    const auto sig_text = read_text(sig);
    if (!pub_text || !sig_text) {
        std::fprintf(stderr, "cannot read the key or signature minisign wrote\n");
        return 1;
    }
    // The full text of each file is encoded, comment lines included, not just the key or signature
    // line.
    const std::string public_key_base64 = encode(*pub_text);
    const std::string signature_base64 = encode(*sig_text);
    const auto offered = quorvel::SemVer::parse(signed_version);

    // minisign first: a spawned child starts out sharing this process's
    // memory and Linux counts that in the child's peak, so it has to run
    // before we hold the package.
    // GNU time, when present, reports minisign's own peak; wait4's figure
    // also counts this process's memory at spawn time.
    const bool have_time = access("/usr/bin/time", X_OK) == 0;
    const std::string rss_file = (dir.path / "minisign.rss").string();
    std::vector<double> theirs;
    long their_rss_kib = 0;
    for (int r = 0; r < options.runs; ++r) {
        std::vector<std::string> args = {"-V", "-q", "-x", sig, "-p", pub, "-m", package_path};
        if (have_time) {
            // Put in front, so GNU time gets its own options first and then runs minisign with the
            // rest. %M writes the peak in KiB to rss_file, apart from the log.
            args.insert(args.begin(), {"-f", "%M", "-o", rss_file, options.minisign});
        }
        const ChildRun child = run(have_time ? "/usr/bin/time" : options.minisign, args, log);
        if (!child.ok) return 1;
        theirs.push_back(child.seconds);
        long rss = child.max_rss_kib;
        // An unreadable report counts as -1, which the maximum below ignores.
        if (have_time) rss = std::strtol(read_text(rss_file).value_or("-1").c_str(), nullptr, 10);
        their_rss_kib = std::max(their_rss_kib, rss);
    }

    // Ours: read into memory, then verify; memory counted from here on.
    const long hwm_start = vm_hwm_kib();
    const long maxrss_start = ru_maxrss_kib();
    const auto read_start = Clock::now();
    const auto package = read_package(package_path);
    const double read_seconds = seconds_since(read_start);
    if (!package) {
        std::fprintf(stderr, "cannot read %s\n", package_path.c_str());
        return 1;
    }
    const long hwm_after_read = vm_hwm_kib();
    const double size = static_cast<double>(package->size());

    std::vector<double> ours;
    for (int r = 0; r < options.runs; ++r) {
        const auto start = Clock::now();
        const auto result =
            quorvel::verify_update_signature(public_key_base64, signature_base64, *package, *offered);
        // The clock stops before the result is looked at, so error handling is not part of the
        // time.
        ours.push_back(seconds_since(start));
        if (!result) {
            std::fprintf(stderr, "our verification failed: %s\n", result.error().message.c_str());
            return 1;
        }
    }
    const long hwm_end = vm_hwm_kib();
    const long maxrss_end = ru_maxrss_kib();

    // Decimal megabytes, unlike the MiB used for sizes: 200 MiB is 209,715,200 bytes, so 0.5 s
    // gives about 419 MB/s.
    const auto mb_per_s = [&](double seconds) { return size / 1e6 / seconds; };
    std::printf("package: %s\n  %.0f bytes (%.1f MiB), %s, pre-hashed signature, %d runs each\n",
                package_path.c_str(), size, size / mib, options.file.empty() ? "generated" : "given",
                options.runs);
    std::printf("ours:     read into memory %.3f s (%.0f MB/s)\n", read_seconds, mb_per_s(read_seconds));
    std::printf("          verify_update_signature best %.3f s (%.0f MB/s), median %.3f s\n", best(ours),
                mb_per_s(best(ours)), median(ours));
    std::printf("          read + verify best %.3f s (%.0f MB/s)\n", read_seconds + best(ours),
                mb_per_s(read_seconds + best(ours)));
    std::printf("minisign: -V best %.3f s (%.0f MB/s), median %.3f s, max RSS %.1f MiB (%s)\n", best(theirs),
                mb_per_s(best(theirs)), median(theirs), static_cast<double>(their_rss_kib) / 1024.0,
                have_time ? "GNU time" : "wait4, includes our memory at spawn");

    // Both sides handle the same bytes, so the throughput ratio is the inverse ratio of times:
    // 0.30 s for minisign against 0.20 s for ours gives 1.50, which meets the goal.
    const double ratio_verify = best(theirs) / best(ours);
    const double ratio_total = best(theirs) / (read_seconds + best(ours));
    std::printf("throughput ratio ours / minisign (goal >= 1.0): %.2f -> %s\n", ratio_verify,
                ratio_verify >= 1.0 ? "met" : "missed");
    std::printf("          counting our read into memory as well: %.2f\n", ratio_total);

    // The peak covers the whole process, so the 16 MiB must also hold the program itself and its
    // libraries: a 200 MiB package allows 216.0 MiB.
    const double limit_mib = size / mib + 16.0;
    const double peak_mib = static_cast<double>(hwm_end) / 1024.0;
    std::printf("memory:   peak RSS (VmHWM) %.1f MiB: %.1f before reading, %.1f after reading, "
                "%.1f after verifying\n",
                peak_mib, static_cast<double>(hwm_start) / 1024.0,
                static_cast<double>(hwm_after_read) / 1024.0, peak_mib);
    // The first figure is 0 when verifying stays below the peak already reached by the read.
    std::printf("          verify added %.1f MiB over holding the package; ru_maxrss grew %.1f MiB in all\n",
                static_cast<double>(hwm_end - hwm_after_read) / 1024.0,
                static_cast<double>(maxrss_end - maxrss_start) / 1024.0);
    std::printf("          goal: peak <= package + 16 MiB = %.1f MiB -> %s\n", limit_mib,
                peak_mib <= limit_mib ? "met" : "missed");
    return 0;
}
