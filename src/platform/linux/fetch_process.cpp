#include "platform/linux/fetch_process.h"

#include <fcntl.h>
#include <poll.h>
#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <utility>

#include "platform/linux/gtk/gobject_ptr.h"
#include "platform/linux/unique_fd.h"

namespace quorvel::gtk {
namespace {

// Both directions carry netstrings ("<length>:<bytes>,"), so bodies and
// certificates cross whole, whatever bytes they hold. A request is its
// version, the address, Accept, the body limit, User-Agent, the extra CA
// PEM, the stall limit in seconds, the time limit (whether there is one, its
// floor in milliseconds, its bytes per second) and whether it is https only;
// an answer is "ok", the status and the body, or "error" and the message.
constexpr std::string_view protocol_version = "2";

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

// One field; a body goes out as it is, never copied.
bool write_field(int fd, std::string_view field) {
    return write_all(fd, std::to_string(field.size()) + ":") && write_all(fd, field) && write_all(fd, ",");
}

bool write_fields(int fd, std::initializer_list<std::string_view> fields) {
    for (const std::string_view field : fields)
        if (!write_field(fd, field)) return false;
    return true;
}

bool write_error(int fd, std::string_view message) { return write_field(fd, "error") && write_field(fd, message); }

// Reads fields straight from the socket, each into a string of its own
// size, checked against a limit before anything is allocated.
class FieldReader {
public:
    using Clock = std::chrono::steady_clock;

    // Past `deadline`, when given, every read fails and timed_out() says so.
    explicit FieldReader(int fd, std::optional<Clock::time_point> deadline = std::nullopt)
        : fd_(fd), deadline_(deadline) {}

    bool timed_out() const { return timed_out_; }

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

    template <typename Number>
    std::optional<Number> number() {
        const auto text = field(20);
        Number value{};
        if (!text || text->empty()) return std::nullopt;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
        return value;
    }

    // The fields end where the other side closes its end.
    bool at_end() {
        char c = 0;
        return !read_exact(&c, 1) && clean_end_;
    }

private:
    bool readable() {
        if (!deadline_) return true;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left.count() <= 0) break;
            pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return true;  // the read reports it
        }
        timed_out_ = true;
        return false;
    }

    bool read_exact(char* into, std::size_t length) {
        while (length > 0) {
            if (!readable()) return false;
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
    std::optional<Clock::time_point> deadline_;
    bool clean_end_ = false;
    bool timed_out_ = false;
};

std::string flag(bool value) { return value ? "1" : "0"; }

std::string exit_description(GSubprocess* process) {
    if (g_subprocess_get_if_signaled(process))
        return "ended by signal " + std::to_string(g_subprocess_get_term_sig(process));
    return "ended with status " + std::to_string(g_subprocess_get_exit_status(process));
}

}  // namespace

int run_fetch_process(int input, int output) {
    // A program that quits during a download takes its fetch process along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    constexpr std::size_t longest_text = 64 * 1024;
    constexpr std::size_t longest_pem = 1024 * 1024;
    FieldReader request(input);
    const auto version = request.field(protocol_version.size());
    const auto address = request.field(longest_text);
    const auto accept = request.field(longest_text);
    const auto max_body = request.number<std::size_t>();
    const auto user_agent = request.field(longest_text);
    const auto extra_ca_pem = request.field(longest_pem);
    const auto stall_seconds = request.number<long long>();
    const auto has_time_limit = request.number<int>();
    const auto floor_ms = request.number<long long>();
    const auto bytes_per_second = request.number<std::uint64_t>();
    const auto https_only = request.number<int>();
    const auto is_flag = [](const std::optional<int>& value) { return value == 0 || value == 1; };
    if (version != protocol_version || !address || !accept || !max_body || !user_agent || !extra_ca_pem ||
        !stall_seconds || *stall_seconds <= 0 || !is_flag(has_time_limit) || !floor_ms || *floor_ms < 0 ||
        !bytes_per_second || !is_flag(https_only) || !request.at_end()) {
        write_error(output, "the request is not one this program reads");
        return 2;
    }

    const auto url = Url::parse(*address);
    if (!url) return write_error(output, "GET " + std::string(*address) + ": " + url.error().message) ? 0 : 1;
    CurlHttpClient client{std::string(*user_agent), std::string(*extra_ca_pem), std::chrono::seconds(*stall_seconds)};
    HttpRequest made{.accept = *accept, .max_body = *max_body, .time_limit = std::nullopt, .https_only = *https_only == 1};
    if (*has_time_limit == 1) made.time_limit = TimeLimit{std::chrono::milliseconds(*floor_ms), *bytes_per_second};
    const auto response = client.get(*url, made);
    const bool written = response ? write_fields(output, {"ok", std::to_string(response->status), response->body})
                                  : write_error(output, response.error().message);
    return written ? 0 : 1;
}

std::optional<int> run_fetch_process_if_asked(int argc, char** argv) {
    if (argc != 2 || argv[1] != fetch_process_argument) return std::nullopt;
    return run_fetch_process(STDIN_FILENO, STDOUT_FILENO);
}

FetchProcessHttpClient::FetchProcessHttpClient(std::filesystem::path program, std::string user_agent,
                                               std::string extra_ca_pem, std::chrono::seconds stall_limit,
                                               std::chrono::milliseconds answer_grace)
    : program_(std::move(program)),
      user_agent_(std::move(user_agent)),
      extra_ca_pem_(std::move(extra_ca_pem)),
      stall_limit_(stall_limit),
      answer_grace_(answer_grace) {}

std::expected<HttpResponse, Error> FetchProcessHttpClient::get(const Url& url, const HttpRequest& request) {
    const std::string what = "GET " + url.text + ": ";
    const std::size_t max_body = request.max_body;
    // The process keeps to the time limit itself; this holds should it not.
    std::optional<FieldReader::Clock::time_point> give_up_at;
    std::chrono::milliseconds waited_at_most{0};
    if (request.time_limit) {
        waited_at_most = request.time_limit->for_size(max_body) + answer_grace_;
        give_up_at = FieldReader::Clock::now() + waited_at_most;
    }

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
    const TimeLimit limit = request.time_limit.value_or(TimeLimit{});
    if (write_fields(ours.get(), {protocol_version, url.text, request.accept, std::to_string(max_body), user_agent_,
                                  extra_ca_pem_, std::to_string(stall_limit_.count()),
                                  flag(request.time_limit.has_value()), std::to_string(limit.floor.count()),
                                  std::to_string(limit.bytes_per_second), flag(request.https_only)}))
        ::shutdown(ours.get(), SHUT_WR);

    FieldReader answer(ours.get(), give_up_at);
    std::optional<std::expected<HttpResponse, Error>> result;
    if (const auto kind = answer.field(5); kind == "ok") {
        const auto status = answer.number<int>();
        auto body = status ? answer.field(max_body) : std::nullopt;
        if (body && answer.at_end()) result = HttpResponse{*status, *std::move(body)};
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
    if (answer.timed_out())
        return fail(what + "the fetch process gave no answer within " + describe_duration(waited_at_most) +
                    " and was ended");
    return fail(what + "the fetch process " + exit_description(process.get()) + " without a whole answer");
}

}  // namespace quorvel::gtk
