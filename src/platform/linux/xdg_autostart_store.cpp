#include "platform/linux/xdg_autostart_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/linux/unique_fd.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using Kind = StoreError::Kind;

constexpr const char* entry_group = "Desktop Entry";
constexpr const char* hidden_key = "Hidden";
constexpr const char* gnome_enabled_key = "X-GNOME-Autostart-enabled";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};

std::unexpected<StoreError> os_failure(int error, const std::string& what) {
    Kind kind = Kind::other;
    if (error == ENOENT || error == ENOTDIR) {
        kind = Kind::not_found;
    } else if (error == EACCES || error == EPERM || error == EROFS) {
        kind = Kind::access_denied;
    }
    return std::unexpected(StoreError{kind, what + ": " + std::strerror(error)});
}

std::unexpected<StoreError> other_failure(std::string message) {
    return std::unexpected(StoreError{Kind::other, std::move(message)});
}

std::expected<std::string, StoreError> read_file(const fs::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return os_failure(errno, "cannot open " + path.string());
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return os_failure(errno, "cannot read " + path.string());
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::expected<KeyFile, StoreError> parse_entry(const std::string& content, const fs::path& path) {
    KeyFile file(g_key_file_new());
    GError* raw_error = nullptr;
    // Comments and translations survive a rewrite.
    const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!g_key_file_load_from_data(file.get(), content.data(), content.size(), flags, &raw_error)) {
        std::string message = path.string() + " is not a desktop entry: " + raw_error->message;
        g_error_free(raw_error);
        return other_failure(std::move(message));
    }
    return file;
}

std::expected<KeyFile, StoreError> load_entry(const fs::path& path) {
    const auto content = read_file(path);
    if (!content) return std::unexpected(content.error());
    return parse_entry(*content, path);
}

// A key that is missing or not a boolean says nothing.
bool boolean_is(GKeyFile* file, const char* key, bool wanted) {
    GError* raw_error = nullptr;
    const bool value = g_key_file_get_boolean(file, entry_group, key, &raw_error) != FALSE;
    if (raw_error != nullptr) {
        g_error_free(raw_error);
        return false;
    }
    return value == wanted;
}

bool switched_off(GKeyFile* file) {
    return boolean_is(file, hidden_key, true) || boolean_is(file, gnome_enabled_key, false);
}

std::string to_text(GKeyFile* file) {
    gsize length = 0;
    std::unique_ptr<char, GFree> data(g_key_file_to_data(file, &length, nullptr));
    return std::string(data.get(), length);
}

StoreOutcome write_all(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return os_failure(errno, "cannot write " + what);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Readers see the old entry or the new one, never half of one. The
// temporary name starts with a dot and does not end in ".desktop", so no
// session picks it up as an entry.
StoreOutcome replace_atomically(const fs::path& target, std::string_view content) {
    const fs::path folder = target.parent_path();
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) return os_failure(errno, "cannot create a file in " + folder.string());
    const auto discard = [&](StoreOutcome outcome) {
        ::unlink(temporary.c_str());
        return outcome;
    };
    if (auto written = write_all(file.get(), content, temporary); !written) return discard(written);
    // Entries in the machine's folder are read by every user's session.
    if (::fchmod(file.get(), 0644) != 0) return discard(os_failure(errno, "cannot set the mode of " + temporary));
    if (::fsync(file.get()) != 0) return discard(os_failure(errno, "cannot flush " + temporary));
    if (::close(file.release()) != 0) return discard(os_failure(errno, "cannot close " + temporary));
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return discard(os_failure(errno, "cannot replace " + target.string()));
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) ::fsync(directory.get());
    return {};
}

bool valid_text(std::string_view text) {
    return text.find('\0') == std::string_view::npos && g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Reserved characters of the Exec key: an argument holding one is quoted.
constexpr std::string_view exec_reserved = " \t\n\"'\\><~|&;$*?#()`";

void append_exec_argument(std::string& out, std::string_view arg, bool always_quote) {
    const bool quote = always_quote || arg.empty() || arg.find_first_of(exec_reserved) != std::string_view::npos;
    if (quote) out += '"';
    for (const char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
}

std::optional<fs::path> absolute_or_nothing(std::string_view text) {
    if (text.empty() || text.front() != '/') return std::nullopt;
    return fs::path(text);
}

}  // namespace

XdgEnvironment read_xdg_environment() {
    const auto get = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    return {get("XDG_CONFIG_DIRS"), get("XDG_CONFIG_HOME"), get("HOME")};
}

AutostartFolders autostart_folders(const XdgEnvironment& environment) {
    fs::path machine = "/etc/xdg";
    if (environment.config_dirs) {
        std::string_view rest = *environment.config_dirs;
        for (;;) {
            const auto colon = rest.find(':');
            if (const auto folder = absolute_or_nothing(rest.substr(0, colon))) {
                machine = *folder;
                break;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    fs::path user;
    if (const auto config = absolute_or_nothing(environment.config_home.value_or(""))) {
        user = *config;
    } else if (const auto home = absolute_or_nothing(environment.home.value_or(""))) {
        user = *home / ".config";
    }
    return {machine / "autostart", user.empty() ? fs::path() : user / "autostart"};
}

std::expected<std::string, Error> desktop_exec_command(std::string_view program_path,
                                                       std::span<const std::string> args) {
    if (program_path.empty()) return fail("Exec: the program path is empty");
    if (!valid_text(program_path)) return fail("Exec: the program path holds NUL or is not UTF-8");
    std::string command;
    append_exec_argument(command, program_path, /*always_quote=*/true);
    for (const std::string& arg : args) {
        if (!valid_text(arg)) return fail("Exec: an argument holds NUL or is not UTF-8");
        command += ' ';
        append_exec_argument(command, arg, /*always_quote=*/false);
    }
    return command;
}

XdgAutostartStore::XdgAutostartStore(AutostartFolders folders, std::string file_name, std::string icon)
    : folders_(std::move(folders)), file_name_(std::move(file_name)), icon_(std::move(icon)) {}

std::expected<fs::path, StoreError> XdgAutostartStore::entry_path(StoreScope scope) const {
    const fs::path& folder = scope == StoreScope::machine ? folders_.machine : folders_.user;
    if (folder.empty()) return other_failure("no home folder for the user's autostart entries");
    return folder / file_name_;
}

StoreOutcome XdgAutostartStore::find_registration(StoreScope scope, const StartAtLoginSettings& /*settings*/) {
    const auto path = entry_path(scope);
    if (!path) return std::unexpected(path.error());
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) return os_failure(errno, "cannot look for " + path->string());
    if (!S_ISREG(info.st_mode)) return other_failure(path->string() + " is not a file");
    return {};
}

std::expected<Approval, StoreError> XdgAutostartStore::read_approval(StoreScope scope,
                                                                     const StartAtLoginSettings& /*settings*/) {
    const auto path = entry_path(scope);
    if (!path) return std::unexpected(path.error());
    const auto entry = load_entry(*path);
    if (!entry) return std::unexpected(entry.error());
    return switched_off(entry->get()) ? Approval::switched_off : Approval::approved;
}

StoreOutcome XdgAutostartStore::write_registration(StoreScope scope, const StartAtLoginSettings& settings) {
    const auto path = entry_path(scope);
    if (!path) return std::unexpected(path.error());
    const auto exec = desktop_exec_command(settings.program_path, settings.launch_args);
    if (!exec) return other_failure(exec.error().message);

    KeyFile entry(g_key_file_new());
    g_key_file_set_string(entry.get(), entry_group, "Type", "Application");
    g_key_file_set_string(entry.get(), entry_group, "Name", settings.name.c_str());
    // set_string adds the key file's escapes (\\, \n, \t...) on top.
    g_key_file_set_string(entry.get(), entry_group, "Exec", exec->c_str());
    if (!icon_.empty()) g_key_file_set_string(entry.get(), entry_group, "Icon", icon_.c_str());

    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return os_failure(error.value(), "cannot create " + path->parent_path().string());
    return replace_atomically(*path, to_text(entry.get()));
}

StoreOutcome XdgAutostartStore::write_approval(StoreScope scope, const StartAtLoginSettings& /*settings*/) {
    const auto path = entry_path(scope);
    if (!path) return std::unexpected(path.error());
    const auto entry = load_entry(*path);
    if (!entry) return std::unexpected(entry.error());
    if (!switched_off(entry->get())) return {};
    g_key_file_remove_key(entry->get(), entry_group, hidden_key, nullptr);
    g_key_file_remove_key(entry->get(), entry_group, gnome_enabled_key, nullptr);
    return replace_atomically(*path, to_text(entry->get()));
}

StoreOutcome XdgAutostartStore::remove_registration(StoreScope scope, const StartAtLoginSettings& /*settings*/) {
    const auto path = entry_path(scope);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0) return os_failure(errno, "cannot remove " + path->string());
    return {};
}

StartAtLoginService xdg_start_at_login_service(const AppIdentity& identity, const fs::path& executable,
                                               std::vector<std::string> launch_args) {
    std::string file_name = identity.identifier;
    if (!file_name.ends_with(".desktop")) file_name += ".desktop";
    return StartAtLoginService{
        {identity.name, executable.string(), std::move(launch_args)},
        std::make_shared<XdgAutostartStore>(autostart_folders(read_xdg_environment()), std::move(file_name),
                                            std::string(autostart_icon_name)),
    };
}

}  // namespace quorvel::gtk
