/*
 * Writes a configuration file, runs sway on it in a fresh temporary folder, and talks to it
 * through the swaymsg program. start() polls that folder for three signs of readiness: the Wayland
 * socket, the IPC socket and a file with the X display name. environment(), swaymsg() and query()
 * rely on the names stored then, so they belong between a successful start() and stop(). stop()
 * ends sway and empties the object, which lets start() call it first.
 */
#include "support/headless_sway.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorvel::testing {
namespace {

constexpr uid_t nobody = 65534;

// Reads the first line only, without the newline that echo puts after the display name.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The first socket in the folder whose name fits; empty when none does yet.
std::string find_socket(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix) {
    // With an error code given, a folder that cannot be opened makes an empty loop instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // The length check keeps prefix and suffix from sharing characters: "ab" and "bc" would
        // otherwise both fit "abc". The socket check passes over wayland-0.lock, the plain file
        // libwayland keeps beside wayland-0, which the prefix "wayland-" with an empty suffix also
        // fits.
        if (name.starts_with(prefix) && name.ends_with(suffix) && name.size() >= prefix.size() + suffix.size() &&
            entry.is_socket(error))
            return entry.path().string();
    }
    return {};
}

// A user without a passwd entry is given by number, so uid 1234 becomes "1234".
std::string user_name(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

}  // namespace

std::vector<std::string> HeadlessSway::missing_programs() {
    std::vector<std::string> missing;
    for (const char* name : {"sway", "swaymsg", "Xwayland", "xhost"})
        if (!program_installed(name)) missing.emplace_back(name);
    return missing;
}

std::expected<void, std::string> HeadlessSway::start(const std::string& extra_config,
                                                     std::chrono::milliseconds allowed) {
    stop();
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-sway-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("no runtime folder");
    runtime_folder_ = pattern;
    const bool as_root = ::geteuid() == 0;
    // Under root both ids become 65534, and the folder mkdtemp made for root has to change hands,
    // or sway could not create its sockets in it. Otherwise they stay the test's own ids and no
    // chown is needed.
    const uid_t user = as_root ? nobody : ::geteuid();
    const gid_t group = as_root ? nobody : ::getegid();
    if (::chmod(pattern.c_str(), 0700) != 0 || (as_root && ::chown(pattern.c_str(), user, group) != 0))
        return std::unexpected("runtime folder not handed over");

    // XWayland is started at once (force, not on first use); once it accepts
    // clients the exec line lets our user in and only then writes the
    // display name, so the file appearing means X is ready.
    const std::filesystem::path config = runtime_folder_ / "config";
    {
        // The end of this block closes the stream, which writes out its buffer before sway is
        // started to read the file.
        std::ofstream out(config);
        out << "xwayland force\n"
            << "exec xhost +si:localuser:" << user_name(::geteuid())
            << " >/dev/null && echo \"$DISPLAY\" > \"$XDG_RUNTIME_DIR/x-display.new\""
            << " && mv \"$XDG_RUNTIME_DIR/x-display.new\" \"$XDG_RUNTIME_DIR/x-display\"\n"
            << extra_config << "\n";
        if (!out) return std::unexpected("configuration not written");
    }

    ChildOptions options;
    options.environment = {"XDG_RUNTIME_DIR=" + runtime_folder_.string(),
                           "HOME=" + runtime_folder_.string(),
                           "WLR_BACKENDS=headless",
                           "WLR_LIBINPUT_NO_DEVICES=1",
                           "WLR_RENDERER=pixman",
                           // Not the caller's session: ours only.
                           "WAYLAND_DISPLAY",
                           "DISPLAY",
                           "SWAYSOCK",
                           "XDG_CONFIG_HOME=" + runtime_folder_.string()};
    options.switch_user = as_root;
    options.uid = user;
    options.gid = group;
    options.log_file = (runtime_folder_ / "sway.log").string();
    auto started = ChildProcess::start({"sway", "--config", config.string()}, options);
    if (!started) return std::unexpected(started.error());
    sway_ = std::move(*started);

    const std::filesystem::path display_file = runtime_folder_ / "x-display";
    const bool ready = wait_until(
        [&] {
            // A sway that has exited ends the wait at once; running() is checked first afterwards,
            // so this is reported apart from a timeout.
            if (!sway_.running()) return true;
            // Each name is kept once found, so later polls look only for what is still missing. A
            // socket file can exist before its server accepts clients, hence the socket_answers()
            // test before storing it.
            if (wayland_display_.empty()) {
                const std::string socket = find_socket(runtime_folder_, "wayland-", "");
                if (socket_answers(socket))
                    wayland_display_ = socket;
            }
            if (swaysock_.empty()) {
                const std::string socket = find_socket(runtime_folder_, "sway-ipc.", ".sock");
                if (socket_answers(socket)) swaysock_ = socket;
            }
            if (x_display_.empty() && std::filesystem::exists(display_file)) x_display_ = read_text(display_file);
            return !wayland_display_.empty() && !swaysock_.empty() && !x_display_.empty();
        },
        allowed);
    if (!sway_.running()) {
        // log() reads from the folder that stop() removes, so the message has to be built first.
        const std::string why = "sway ended at start: " + log();
        stop();
        return std::unexpected(why);
    }
    if (!ready) {
        const std::string why = "sway not ready within " + std::to_string(allowed.count()) + " ms (Wayland socket: " +
                                (wayland_display_.empty() ? "no" : "yes") + ", IPC socket: " +
                                (swaysock_.empty() ? "no" : "yes") + ", XWayland: " +
                                (x_display_.empty() ? "no" : "yes") + "): " + log();
        stop();
        return std::unexpected(why);
    }
    return {};
}

void HeadlessSway::stop() {
    // sway is stopped before its folder is removed, since its sockets and log are in there.
    sway_.stop();
    if (!runtime_folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime_folder_, ignored);
    }
    runtime_folder_.clear();
    wayland_display_.clear();
    swaysock_.clear();
    x_display_.clear();
}

std::vector<std::string> HeadlessSway::environment() const {
    return {"WAYLAND_DISPLAY=" + wayland_display_, "SWAYSOCK=" + swaysock_, "DISPLAY=" + x_display_,
            "XDG_RUNTIME_DIR=" + runtime_folder_.string(), "XDG_SESSION_TYPE=wayland"};
}

std::string HeadlessSway::log() const {
    std::ifstream in(runtime_folder_ / "sway.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::expected<std::string, std::string> HeadlessSway::swaymsg(const std::vector<std::string>& command) const {
    // "--" ends swaymsg's own options, so a command word with a leading dash, such as the -100 of
    // an output position, is passed on to sway.
    std::vector<std::string> argv = {"swaymsg", "--socket", swaysock_, "--raw", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    // A failed run is returned as it is. Otherwise the whole reply is searched, so one refused
    // command among several fails the call, though the others may have taken effect; both spacings
    // of the JSON count.
    auto reply = run_and_capture(argv, environment());
    if (!reply) return reply;
    // Every command's result says "success": true or false.
    if (reply->find("\"success\": false") != std::string::npos ||
        reply->find("\"success\":false") != std::string::npos)
        return std::unexpected("sway refused: " + *reply);
    return reply;
}

// The reply here is data, not command results, so it is not searched for a refusal.
std::expected<std::string, std::string> HeadlessSway::query(const std::string& type) const {
    return run_and_capture({"swaymsg", "--socket", swaysock_, "--raw", "-t", type}, environment());
}

}  // namespace quorvel::testing
