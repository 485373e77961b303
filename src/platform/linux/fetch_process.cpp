#include "platform/linux/fetch_process.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <optional>
#include <utility>

#include "platform/linux/gtk/gobject_ptr.h"
#include "platform/linux/unique_fd.h"

namespace quorvel::gtk {
namespace {

// Both directions carry netstrings ("<length>:<bytes>,"), so bodies and
// certificates cross whole, whatever bytes they hold. A request is its
// version, the address, Accept, the body limit, User-Agent, the extra CA
// PEM and the stall limit in seconds; an answer is "ok", the status and the
// body, or "error" and the message.
constexpr std::string_view protocol_version = "1";

void put(std::string& into, std::string_view field) {
    into += std::to_string(field.size());
    into += ':';
    into += field;
    into += ',';
}

// Reads the fields of `text` in order; nullopt once it is not netstrings.
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : rest_(text) {}

    std::optional<std::string_view> next() {
        const auto colon = rest_.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 20) return std::nullopt;
        std::size_t length = 0;
        const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + colon, length);
        if (error != std::errc{} || end != rest_.data() + colon) return std::nullopt;
        if (length > rest_.size() - colon - 1 || rest_.size() - colon - 1 - length < 1) return std::nullopt;
        if (rest_[colon + 1 + length] != ',') return std::nullopt;
        const std::string_view field = rest_.substr(colon + 1, length);
        rest_.remove_prefix(colon + 2 + length);
        return field;
    }

    template <typename Number>
    std::optional<Number> next_number() {
        const auto field = next();
        if (!field) return std::nullopt;
        Number value{};
        const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
        if (error != std::errc{} || end != field->data() + field->size()) return std::nullopt;
        return value;
    }

    bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

std::optional<std::string> read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return text;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

// Both ends talk over a socket rather than a pipe, so a peer that is gone
// fails the send instead of raising SIGPIPE. (Anything else, such as a pipe
// from a shell, is written to plainly.)
bool write_all(int fd, std::string_view text) {
    bool socket = true;
    while (!text.empty()) {
        const ssize_t written = socket ? ::send(fd, text.data(), text.size(), MSG_NOSIGNAL)
                                       : ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK && socket) {
                socket = false;
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// One field of the answer; the body goes out as it is, never copied.
bool write_field(int fd, std::string_view field) {
    return write_all(fd, std::to_string(field.size()) + ":") && write_all(fd, field) && write_all(fd, ",");
}

bool write_error(int fd, std::string_view message) { return write_field(fd, "error") && write_field(fd, message); }

// Reads the answer's fields straight from the socket, each into a string
// of its own size, checked against a limit before anything is allocated.
class AnswerReader {
public:
    explicit AnswerReader(int fd) : fd_(fd) {}

    std::optional<std::string> field(std::size_t limit) {
        std::size_t length = 0;
        for (int digits = 0;; ++digits) {
            char c = 0;
            if (!read_exact(&c, 1)) return std::nullopt;
            if (c == ':' && digits > 0) break;
            if (c < '0' || c > '9' || digits == 20) return std::nullopt;
            const auto digit = static_cast<std::size_t>(c - '0');
            if (length > limit / 10 || digit > limit - length * 10) return std::nullopt;
            length = length * 10 + digit;
        }
        std::string text(length, '\0');
        char end = 0;
        if (!read_exact(text.data(), length) || !read_exact(&end, 1) || end != ',') return std::nullopt;
        return text;
    }

    // The answer ends where the process closes its end.
    bool at_end() {
        char c = 0;
        return !read_exact(&c, 1) && clean_end_;
    }

private:
    bool read_exact(char* into, std::size_t length) {
        while (length > 0) {
            const ssize_t got = ::read(fd_, into, length);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                clean_end_ = got == 0;
                return false;
            }
            into += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_;
    bool clean_end_ = false;
};

std::string exit_description(GSubprocess* process) {
    if (g_subprocess_get_if_signaled(process))
        return "ended by signal " + std::to_string(g_subprocess_get_term_sig(process));
    return "ended with status " + std::to_string(g_subprocess_get_exit_status(process));
}

}  // namespace

int run_fetch_process(int input, int output) {
    // A program that quits during a download takes its fetch process along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const auto request = read_all(input);
    if (!request) {
        write_error(output, "the request could not be read");
        return 2;
    }
    FieldReader fields(*request);
    const auto version = fields.next();
    const auto address = fields.next();
    const auto accept = fields.next();
    const auto max_body = fields.next_number<std::size_t>();
    const auto user_agent = fields.next();
    const auto extra_ca_pem = fields.next();
    const auto stall_seconds = fields.next_number<long long>();
    if (!version || *version != protocol_version || !address || !accept || !max_body || !user_agent ||
        !extra_ca_pem || !stall_seconds || *stall_seconds <= 0 || !fields.at_end()) {
        write_error(output, "the request is not one this program reads");
        return 2;
    }

    const auto url = Url::parse(*address);
    if (!url) return write_error(output, "GET " + std::string(*address) + ": " + url.error().message) ? 0 : 1;
    CurlHttpClient client{std::string(*user_agent), std::string(*extra_ca_pem), std::chrono::seconds(*stall_seconds)};
    const auto response = client.get(*url, *accept, *max_body);
    const bool written = response ? write_field(output, "ok") && write_field(output, std::to_string(response->status)) &&
                                        write_field(output, response->body)
                                  : write_error(output, response.error().message);
    return written ? 0 : 1;
}

std::optional<int> run_fetch_process_if_asked(int argc, char** argv) {
    if (argc != 2 || argv[1] != fetch_process_argument) return std::nullopt;
    return run_fetch_process(STDIN_FILENO, STDOUT_FILENO);
}

FetchProcessHttpClient::FetchProcessHttpClient(std::filesystem::path program, std::string user_agent,
                                               std::string extra_ca_pem, std::chrono::seconds stall_limit)
    : program_(std::move(program)),
      user_agent_(std::move(user_agent)),
      extra_ca_pem_(std::move(extra_ca_pem)),
      stall_limit_(stall_limit) {}

std::expected<HttpResponse, Error> FetchProcessHttpClient::get(const Url& url, std::string_view accept,
                                                               std::size_t max_body) {
    const std::string what = "GET " + url.text + ": ";
    std::string request;
    put(request, protocol_version);
    put(request, url.text);
    put(request, accept);
    put(request, std::to_string(max_body));
    put(request, user_agent_);
    put(request, extra_ca_pem_);
    put(request, std::to_string(stall_limit_.count()));

    // One socket is the process's standard input and output: it reads the
    // request to its end, then answers.
    int sockets[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return fail(what + "the fetch process could not be started: no socket pair");
    UniqueFd ours(sockets[0]);
    UniqueFd theirs(sockets[1]);
    UniqueFd theirs_again(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 0));
    if (!theirs_again) return fail(what + "the fetch process could not be started: no descriptor");

    const std::string program = program_.string();
    const std::string argument(fetch_process_argument);
    const char* argv[] = {program.c_str(), argument.c_str(), nullptr};
    GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    g_subprocess_launcher_take_stdin_fd(launcher.get(), theirs.release());
    g_subprocess_launcher_take_stdout_fd(launcher.get(), theirs_again.release());
    GError* raw_error = nullptr;
    GObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv, &raw_error));
    launcher.reset();  // closes the process's end here
    if (!process) {
        GErrorPtr error(raw_error);
        return fail(what + "the fetch process could not be started: " + (error ? error->message : "unknown reason"));
    }
    // A process that ends without reading shows as an answer missing below.
    if (write_all(ours.get(), request)) ::shutdown(ours.get(), SHUT_WR);

    AnswerReader answer(ours.get());
    std::optional<std::expected<HttpResponse, Error>> result;
    if (const auto kind = answer.field(5); kind == "ok") {
        const auto status = answer.field(3);
        int number = 0;
        const bool numeric = status && !status->empty() &&
                             std::from_chars(status->data(), status->data() + status->size(), number).ptr ==
                                 status->data() + status->size();
        auto body = numeric ? answer.field(max_body) : std::nullopt;
        if (body && answer.at_end()) result = HttpResponse{number, *std::move(body)};
    } else if (kind == "error") {
        constexpr std::size_t longest_message = 64 * 1024;
        const auto message = answer.field(longest_message);
        if (message && answer.at_end()) result = fail(*message);
    }
    ours.reset();
    // A process that gave no whole answer may still be running.
    if (!result) g_subprocess_force_exit(process.get());
    g_subprocess_wait(process.get(), nullptr, nullptr);
    if (result) return *std::move(result);
    return fail(what + "the fetch process " + exit_description(process.get()) + " without a whole answer");
}

}  // namespace quorvel::gtk
