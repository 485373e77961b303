#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "platform/linux/curl_http_client.h"
#include "update/http_client.h"

namespace quorvel::gtk {

// The updater's requests run in a short-lived process of their own: the
// program started again with this one argument. It opens libcurl and its
// TLS stack there, so the program that stays up all day never carries them,
// and a fault in them cannot take the program down.
inline constexpr std::string_view fetch_process_argument = "--fetch-for-updater";

// The fetch process's work: reads one request from `input` until its end,
// makes it with CurlHttpClient and writes the answer to `output`. Returns
// the process's exit status: 0 once an answer (the response, or why there
// is none) is written, 2 when the request could not be read.
int run_fetch_process(int input, int output);

// For a program's main(), first thing: when this start is a fetch process,
// runs it on standard input and output and gives its exit status.
std::optional<int> run_fetch_process_if_asked(int argc, char** argv);

// An HttpClient that hands each get() to a fetch process started from
// `program` (the running program: /proc/self/exe) and waits for it. The
// request and its answer cross the process's standard input and output;
// the process's own messages go to this one's standard error. A process
// that cannot be started, or ends without a whole answer, fails the
// request; so does one that outlasts the request's time limit (which it
// keeps itself) by `answer_grace`, and it is ended. Any thread, several at
// once: each call starts its own process.
class FetchProcessHttpClient final : public HttpClient {
public:
    // Beyond the request's own limit: what starting the process and
    // loading libcurl may take.
    static constexpr std::chrono::milliseconds default_answer_grace{30'000};

    FetchProcessHttpClient(std::filesystem::path program, std::string user_agent, std::string extra_ca_pem,
                           std::chrono::seconds stall_limit = CurlHttpClient::default_stall_limit,
                           std::chrono::milliseconds answer_grace = default_answer_grace);

    std::expected<HttpResponse, Error> get(const Url& url, const HttpRequest& request) override;

private:
    std::filesystem::path program_;
    std::string user_agent_;
    std::string extra_ca_pem_;
    std::chrono::seconds stall_limit_;
    std::chrono::milliseconds answer_grace_;
};

}  // namespace quorvel::gtk
