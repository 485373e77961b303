// What a signed ZIP package that expands to near the entry limit costs the
// updater in resident memory: the package is signed by the real minisign
// tool, handed to ManifestUpdater as a download, verified, and unpacked by
// its install step, first as a Windows copy (which unpacks the installer)
// and then as a Linux copy (which refuses the archive unopened).
//
//   bench_unpack_package [--size-mib N] [--minisign PATH]
//
// The entry is --size-mib MiB (default 511, the limit being 512). Peak
// resident sizes come from VmHWM in /proc/self/status, reset before each
// step through /proc/self/clear_refs where the kernel allows it. Prints
// figures only: the exit status is non-zero only when nothing could be
// measured.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/base64.h"
#include "app/semver.h"
#include "support/large_zip.h"
#include "update/manifest_updater.h"
#include "update/zip_reader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr double mib = 1024.0 * 1024.0;

// A field of /proc/self/status, in MiB.
double status_mib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
    }
    return -1;
}

// Makes VmHWM start again from the current resident size; false where the
// kernel does not allow it (the figures are then peaks since the start).
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

bool run(const std::string& program, std::vector<std::string> args, const fs::path& log) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(error));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::ifstream text(log);
    std::fprintf(stderr, "%s failed:\n%s\n", program.c_str(), std::string(std::istreambuf_iterator<char>(text), {}).c_str());
    return false;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64_of(std::string_view text) {
    return base64_encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// The download: the package as the server would send it.
class ServedPackage final : public HttpClient {
public:
    explicit ServedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
    std::expected<HttpResponse, Error> get(const Url&, const HttpRequest&) override {
        return HttpResponse{200, bytes_};
    }

private:
    std::string bytes_;
};

// Stands where the platform's installer would: notes what it was handed.
class NotingInstaller final : public PackageInstaller {
public:
    explicit NotingInstaller(InstallerKind kind) : kind_(kind) {}
    InstallerKind installer_kind() const override { return kind_; }
    Outcome install(const Installer& installer) override {
        handed = installer.bytes.size();
        return fail("the benchmark installs nothing");
    }
    std::size_t handed = 0;

private:
    InstallerKind kind_;
};

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 511;
    const char* env = std::getenv("QUORVEL_MINISIGN");
    std::string minisign = env != nullptr && *env != '\0' ? env : "minisign";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--size-mib") {
            size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (arg == "--minisign") {
            minisign = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--size-mib N] [--minisign PATH]\n", argv[0]);
            return 2;
        }
    }
    const std::uint64_t entry_size = size_mib * 1024 * 1024;

    const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-unpack-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};

    const double start = status_mib("VmRSS:");
    std::string package;
    {
        const auto zip = test_support::make_large_zip("Quorvel Read Setup.exe", entry_size);
        if (zip.empty()) {
            std::fprintf(stderr, "could not make the package\n");
            return 1;
        }
        package.assign(zip.begin(), zip.end());
    }
    {
        std::ofstream(dir / "package.zip", std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));
    }
    const fs::path log = dir / "minisign.log";
    if (!run(minisign, {"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}, log) ||
        !run(minisign, {"-S", "-W", "-s", (dir / "key.sec").string(), "-m", (dir / "package.zip").string(), "-x",
                        (dir / "package.minisig").string(), "-t", "version:0.2.0"},
             log))
        return 1;

    UpdaterSettings settings;
    settings.endpoints = {*Url::parse("https://updates.bench.invalid/latest.json")};
    settings.public_key = base64_of(read_file(dir / "key.pub"));
    const AvailableUpdate update{.version = {0, 2, 0, {}, {}},
                                 .version_text = "0.2.0",
                                 .url = "https://updates.bench.invalid/package.zip",
                                 .signature = base64_of(read_file(dir / "package.minisig"))};

    std::printf("entry %.1f MiB (limit %.0f MiB), signed package %.2f MiB\n", static_cast<double>(entry_size) / mib,
                static_cast<double>(max_zip_entry_size) / mib, static_cast<double>(package.size()) / mib);
    const bool resets = reset_peak();
    if (!resets) std::printf("(VmHWM cannot be reset here: peaks count from the start)\n");

    for (const InstallerKind kind : {InstallerKind::nsis, InstallerKind::linux_executable}) {
        const char* name = kind == InstallerKind::nsis ? "Windows copy" : "Linux copy";
        auto installer = std::make_shared<NotingInstaller>(kind);
        ManifestUpdater updater(settings, SemVer{0, 1, 1, {}, {}}, std::make_shared<ServedPackage>(package), installer);
        auto verified = updater.download_and_verify(update);
        if (!verified) {
            std::fprintf(stderr, "%s: the package did not verify: %s\n", name, verified.error().message.c_str());
            return 1;
        }
        const double before = status_mib("VmRSS:");
        if (resets) reset_peak();
        const auto installed = updater.install(update, std::move(*verified));
        const double peak = status_mib("VmHWM:");
        std::printf("%s: installer handed over %.1f MiB (%s); resident before unpacking %.1f MiB, peak %.1f MiB: "
                    "%.1f MiB above, %.1f MiB above the start of the program\n",
                    name, static_cast<double>(installer->handed) / mib,
                    installed ? "installed" : installed.error().message.c_str(), before, peak, peak - before,
                    peak - start);
    }
    return 0;
}
