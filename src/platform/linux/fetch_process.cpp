#include "platform/linux/fetch_process.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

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

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The request goes over a socket rather than a pipe: a process that ended
// before reading it then fails the send instead of raising SIGPIPE here.
bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

std::string error_answer(std::string_view message) {
    std::string answer;
    put(answer, "error");
    put(answer, message);
    return answer;
}

std::string exit_description(GSubprocess* process) {
    if (g_subprocess_get_if_signaled(process))
        return "ended by signal " + std::to_string(g_subprocess_get_term_sig(process));
    return "ended with status " + std::to_string(g_subprocess_get_exit_status(process));
}

}  // namespace

int run_fetch_process(int input, int output) {
    const auto request = read_all(input);
    if (!request) {
        write_all(output, error_answer("the request could not be read"));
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
        write_all(output, error_answer("the request is not one this program reads"));
        return 2;
    }

    std::string answer;
    const auto url = Url::parse(*address);
    if (!url) {
        answer = error_answer("GET " + std::string(*address) + ": " + url.error().message);
    } else {
        CurlHttpClient client{std::string(*user_agent), std::string(*extra_ca_pem),
                              std::chrono::seconds(*stall_seconds)};
        const auto response = client.get(*url, *accept, *max_body);
        if (response) {
            put(answer, "ok");
            put(answer, std::to_string(response->status));
            put(answer, response->body);
        } else {
            answer = error_answer(response.error().message);
        }
    }
    return write_all(output, answer) ? 0 : 1;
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

    int sockets[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return fail(what + "the fetch process could not be started: no socket pair");
    UniqueFd ours(sockets[0]);
    UniqueFd theirs(sockets[1]);

    const std::string program = program_.string();
    const std::string argument(fetch_process_argument);
    const char* argv[] = {program.c_str(), argument.c_str(), nullptr};
    GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    g_subprocess_launcher_take_stdin_fd(launcher.get(), theirs.release());
    GError* raw_error = nullptr;
    GObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv, &raw_error));
    launcher.reset();  // closes the process's end here
    if (!process) {
        GErrorPtr error(raw_error);
        return fail(what + "the fetch process could not be started: " + (error ? error->message : "unknown reason"));
    }
    // A process that ends without reading shows as an answer missing below.
    if (send_all(ours.get(), request)) ::shutdown(ours.get(), SHUT_WR);
    ours.reset();

    GBytes* raw_output = nullptr;
    // Returns once the process has closed its output and ended.
    const bool communicated = g_subprocess_communicate(process.get(), nullptr, nullptr, &raw_output, nullptr, &raw_error);
    GBytesPtr output(raw_output);
    GErrorPtr error(raw_error);
    if (!communicated) {
        g_subprocess_force_exit(process.get());
        g_subprocess_wait(process.get(), nullptr, nullptr);
        return fail(what + "the fetch process could not be reached: " + (error ? error->message : "unknown reason"));
    }
    gsize size = 0;
    const auto* data = output ? static_cast<const char*>(g_bytes_get_data(output.get(), &size)) : nullptr;
    const std::string_view answer(data != nullptr ? data : "", data != nullptr ? size : 0);

    FieldReader fields(answer);
    const auto kind = fields.next();
    if (kind && *kind == "ok") {
        const auto status = fields.next_number<int>();
        const auto body = fields.next();
        if (status && body && fields.at_end() && body->size() <= max_body)
            return HttpResponse{*status, std::string(*body)};
    } else if (kind && *kind == "error") {
        const auto message = fields.next();
        if (message && fields.at_end()) return fail(std::string(*message));
    }
    return fail(what + "the fetch process " + exit_description(process.get()) + " without a whole answer");
}

}  // namespace quorvel::gtk
