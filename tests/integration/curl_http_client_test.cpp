#include <gtest/gtest.h>

// Debian ships cpp-httplib as a library built with OpenSSL (pkg-config
// cpp-httplib); its header must see the same switch.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include <httplib.h>
#pragma GCC diagnostic pop

#include <arpa/inet.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/url.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/fetch_process.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using test_support::read_file_bytes;

constexpr std::string_view kUserAgent = "quorvel-read-updater/0.1.1";
constexpr std::string_view kAccept = "application/vnd.quorvel.manifest+json";
constexpr std::string_view kJson = R"({"version":"0.2.0","url":"https://example.invalid/p.tar.gz"})";

// The servers below listen on 127.0.0.1 only; a proxy from the environment
// must not stand between them and the client.
class NoProxyForLoopback : public testing::Environment {
public:
    void SetUp() override {
        setenv("NO_PROXY", "127.0.0.1", 1);
        setenv("no_proxy", "127.0.0.1", 1);
    }
};
[[maybe_unused]] const auto* const kNoProxy = testing::AddGlobalTestEnvironment(new NoProxyForLoopback);

// Certificates made once per run with the openssl tool: a test CA, a
// server certificate it signed for 127.0.0.1, a self-signed impostor for
// 127.0.0.1, and a "stranger" the CA signed for another name only.
class Pki {
public:
    Pki() {
        std::string pattern = (fs::path(testing::TempDir()) / "quorvel-http-pki-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            problem = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        const std::string commands =
            "cd '" + dir_.string() + "' && ("
            " openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Quorvel Read test CA'"
            "   -keyout ca.key -out ca.pem"
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1"
            "   -addext subjectAltName=IP:127.0.0.1 -keyout impostor.key -out impostor.pem"
            " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext"
            " && printf 'subjectAltName=DNS:elsewhere.invalid\\nextendedKeyUsage=serverAuth\\n' > stranger.ext"
            " && for name in server stranger; do"
            "      openssl req -newkey rsa:2048 -nodes -subj /CN=$name -keyout $name.key -out $name.csr"
            "      && openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
            "         -extfile $name.ext -out $name.pem || exit 1;"
            "    done"
            " ) 2>openssl.log";
        if (std::system(commands.c_str()) != 0) {
            problem = "making test certificates failed: " + read_file_bytes(file("openssl.log"));
            return;
        }
        ca_pem = read_file_bytes(file("ca.pem"));
        impostor_pem = read_file_bytes(file("impostor.pem"));
    }

    ~Pki() {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    Pki(const Pki&) = delete;
    Pki& operator=(const Pki&) = delete;

    fs::path file(std::string_view name) const { return dir_ / name; }

    std::string problem;  // empty when every file was made
    std::string ca_pem;
    std::string impostor_pem;

private:
    fs::path dir_;
};

const Pki& pki() {
    static const Pki made;
    return made;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A cpp-httplib server on an ephemeral 127.0.0.1 port that records the
// headers of every request it receives.
class LoopbackServer {
public:
    // Plain HTTP.
    LoopbackServer() : LoopbackServer(std::make_unique<httplib::Server>(), "http") {}
    // HTTPS with the given certificate and key files.
    LoopbackServer(const fs::path& certificate, const fs::path& key)
        : LoopbackServer(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str()), "https") {}

    ~LoopbackServer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }

    Url url(std::string_view path) const {
        const auto url = Url::parse(scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path));
        EXPECT_TRUE(url.has_value());
        return url.value_or(Url{});
    }

    std::vector<HeaderList> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme)
        : server_(std::move(server)), scheme_(std::move(scheme)) {
        add_routes();
        if (!server_->is_valid()) return;
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() does nothing to a server that is not running yet, so the
        // destructor could wait forever on one that starts late.
        for (int waited = 0; !server_->is_running(); ++waited) {
            if (waited == 5000) {
                ADD_FAILURE() << "loopback server did not start";
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void add_routes() {
        server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            HeaderList headers;
            for (const auto& [name, value] : request.headers) {
                // cpp-httplib files the socket's addresses among the headers.
                static constexpr std::string_view kNotSent[] = {"local_addr", "local_port", "remote_addr",
                                                                "remote_port"};
                if (std::ranges::find(kNotSent, lower(name)) == std::end(kNotSent)) {
                    headers.emplace_back(lower(name), value);
                }
            }
            std::ranges::sort(headers);
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(headers));
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_->Get("/json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(kJson), "application/json");
        });
        server_->Get("/empty", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
        server_->Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("no such file", "text/plain");
        });
        // A body of N bytes with its Content-Length.
        server_->Get(R"(/sized/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.matches[1]), 's'), "application/octet-stream");
        });
        // A body of N bytes sent chunked, with no Content-Length.
        server_->Get(R"(/chunked/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const std::size_t total = std::stoul(request.matches[1]);
            response.set_chunked_content_provider(
                "application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
                    const std::string piece(std::min<std::size_t>(total - offset, 4096), 'c');
                    if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
                    if (offset + piece.size() == total) sink.done();
                    return true;
                });
        });
        // A redirect that announces a length, to a body that does not.
        server_->Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/chunked/100");
            response.set_content("see /chunked/100", "text/plain");
        });
        // A redirect to the same path at another port on this host, whose
        // scheme is the first path segment.
        server_->Get(R"(/elsewhere/(https?)/(\d+)(/.*))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_redirect(std::string(request.matches[1]) + "://127.0.0.1:" + std::string(request.matches[2]) +
                                  std::string(request.matches[3]));
        });
        // N redirects before the JSON.
        server_->Get(R"(/redirect/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const int left = std::stoi(request.matches[1]);
            if (left == 0) {
                response.set_content(std::string(kJson), "application/json");
            } else {
                response.set_redirect("/redirect/" + std::to_string(left - 1));
            }
        });
    }

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<HeaderList> requests_;
};

// A loopback TCP server that answers every connection with the same raw
// bytes and closes it, for responses a well-behaved server library will not
// produce.
class RawServer {
public:
    explicit RawServer(std::string response) : response_(std::move(response)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawServer() {
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes accept()
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }

    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    bool ready() const { return port_ > 0; }
    int connections() const { return connections_.load(); }

    Url url(std::string_view path) const {
        const auto url = Url::parse("http://127.0.0.1:" + std::to_string(port_) + std::string(path));
        EXPECT_TRUE(url.has_value());
        return url.value_or(Url{});
    }

private:
    void serve() {
        for (;;) {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            ++connections_;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::size_t sent = 0;
            while (sent < response_.size()) {
                const ssize_t wrote = send(connection, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0) break;
                sent += static_cast<std::size_t>(wrote);
            }
            shutdown(connection, SHUT_WR);
            close(connection);
        }
    }

    std::string response_;
    int listener_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::atomic<int> connections_{0};
};

CurlHttpClient client_trusting_test_ca() { return CurlHttpClient(std::string(kUserAgent), pki().ca_pem); }

TEST(CurlHttpClient, SendsOnlyHostAcceptAndUserAgent) {
    ASSERT_EQ(pki().problem, "");
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const auto server = tls ? std::make_unique<LoopbackServer>(pki().file("server.pem"), pki().file("server.key"))
                                : std::make_unique<LoopbackServer>();
        ASSERT_TRUE(server->ready());
        auto client = client_trusting_test_ca();

        const auto response = client.get(server->url("/json"), {kAccept, 4096});

        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, kJson);
        const HeaderList expected = {
            {"accept", std::string(kAccept)},
            {"host", "127.0.0.1:" + std::to_string(server->port())},
            {"user-agent", std::string(kUserAgent)},
        };
        EXPECT_EQ(server->requests(), std::vector<HeaderList>{expected});
    }
}

TEST(CurlHttpClient, ReturnsEveryStatusWithItsBody) {
    ASSERT_EQ(pki().problem, "");
    LoopbackServer server(pki().file("server.pem"), pki().file("server.key"));
    ASSERT_TRUE(server.ready());
    struct Case {
        std::string_view path;
        int status;
        std::string body;
        std::size_t requests;  // the server sees each redirect as a request
    };
    const Case cases[] = {
        {"/empty", 204, "", 1},
        {"/missing", 404, "no such file", 1},
        {"/redirect/1", 200, std::string(kJson), 2},
        {"/redirect/5", 200, std::string(kJson), 6},
        {"/moved", 200, std::string(100, 'c'), 2},
    };
    auto client = client_trusting_test_ca();
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = client.get(server.url(c.path), {kAccept, 4096});
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), seen + c.requests);
        // Redirected requests carry the same headers as the first.
        for (std::size_t i = seen; i < requests.size(); ++i) EXPECT_EQ(requests[i], requests[seen]);
        seen = requests.size();
    }
    const auto too_many = client.get(server.url("/redirect/6"), {kAccept, 4096});
    ASSERT_FALSE(too_many.has_value()) << too_many->body;
    EXPECT_NE(too_many.error().message.find("edirect"), std::string::npos) << too_many.error().message;
}

TEST(CurlHttpClient, FailsBodiesPastTheLimit) {
    ASSERT_EQ(pki().problem, "");
    LoopbackServer server(pki().file("server.pem"), pki().file("server.key"));
    ASSERT_TRUE(server.ready());
    struct Case {
        std::string_view path;
        std::size_t max_body;
        bool fits;
    };
    const Case cases[] = {
        {"/sized/64", 64, true},        {"/sized/65", 64, false},      {"/sized/0", 0, true},
        {"/sized/1", 0, false},         {"/chunked/64", 64, true},     {"/chunked/65", 64, false},
        {"/chunked/300000", 100000, false}, {"/chunked/300000", 300000, true}, {"/missing", 5, false},
    };
    auto client = client_trusting_test_ca();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " max " + std::to_string(c.max_body));
        const auto response = client.get(server.url(c.path), {kAccept, c.max_body});
        if (c.fits) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->body.size(), c.max_body);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_NE(response.error().message.find("limit of " + std::to_string(c.max_body) + " bytes"),
                      std::string::npos)
                << response.error().message;
        }
    }
}

TEST(CurlHttpClient, HandsBackOnlyWhatTheFramingAllows) {
    struct Case {
        std::string_view name;
        std::string raw;
        bool ok;
        std::string_view body_or_error;  // the body when ok, else part of the message
    };
    const Case cases[] = {
        // Chunked framing wins over Content-Length, so the chunks can outrun it.
        {"chunks longer than Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "14\r\n01234567890123456789\r\n0\r\n\r\n",
         false, "Content-Length of 5"},
        // Bytes past Content-Length are not body under HTTP/1.1 framing.
        {"bytes after the announced length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA-BYTES", true,
         "hello"},
        {"connection closed before the announced length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhell", false,
         "transfer closed"},
        {"close-delimited body within the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(64, 'b'),
         true, std::string_view("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")},
        {"close-delimited body past the limit",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(65, 'b'), false, "limit of 64 bytes"},
        {"announced length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false,
         "announces 100 bytes"},
        {"redirect to a file", "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n",
         false, "file"},
    };
    auto client = client_trusting_test_ca();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.raw);
        ASSERT_TRUE(server.ready());
        const auto response = client.get(server.url("/p"), {kAccept, 64});
        if (c.ok) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, c.body_or_error);
        } else {
            ASSERT_FALSE(response.has_value()) << response->body;
            EXPECT_NE(response.error().message.find(c.body_or_error), std::string::npos) << response.error().message;
        }
    }
}

TEST(CurlHttpClient, AcceptsOnlyPeersThatChainToTheExtraCaAndNameTheHost) {
    ASSERT_EQ(pki().problem, "");
    struct Case {
        std::string_view name;
        std::string_view server;  // certificate and key file stem
        std::string extra_ca_pem;
        bool ok;
        std::string_view error;
    };
    const Case cases[] = {
        {"server signed by the extra CA", "server", pki().ca_pem, true, ""},
        {"no extra CA configured", "server", "", false, "certificate"},
        {"self-signed impostor", "impostor", pki().ca_pem, false, "certificate"},
        {"CA-signed certificate for another name", "stranger", pki().ca_pem, false, "certificate"},
        // Every certificate in the PEM is trusted, not only the first.
        {"CA second in the PEM", "server", pki().impostor_pem + pki().ca_pem, true, ""},
        {"impostor first in the PEM", "impostor", pki().impostor_pem + pki().ca_pem, true, ""},
        {"PEM that is not a certificate", "server", "not a certificate\n", false, "extra CA"},
        {"certificate block that does not parse", "server",
         pki().ca_pem + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n", false,
         "extra CA certificate 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(pki().file(std::string(c.server) + ".pem"), pki().file(std::string(c.server) + ".key"));
        ASSERT_TRUE(server.ready());
        CurlHttpClient client(std::string(kUserAgent), c.extra_ca_pem);
        const auto response = client.get(server.url("/json"), {kAccept, 4096});
        if (c.ok) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->body, kJson);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_NE(response.error().message.find(c.error), std::string::npos) << response.error().message;
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(CurlHttpClient, ReportsARefusedConnection) {
    // Bound but not listening: connections to it are refused, and the port
    // cannot be taken by anyone else meanwhile.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    auto client = client_trusting_test_ca();
    for (const std::string_view scheme : {"http", "https"}) {
        const auto url = Url::parse(std::string(scheme) + "://127.0.0.1:" + port + "/latest.json");
        ASSERT_TRUE(url.has_value());
        const auto response = client.get(*url, {kAccept, 4096});
        ASSERT_FALSE(response.has_value()) << scheme;
        EXPECT_NE(response.error().message.find("onnect"), std::string::npos) << response.error().message;
        EXPECT_NE(response.error().message.find(url->text), std::string::npos) << response.error().message;
    }
    close(holder);
}

TEST(CurlHttpClient, RefusesLineBreaksInHeaderValuesBeforeConnecting) {
    struct Case {
        std::string user_agent;
        std::string accept;
    };
    const Case cases[] = {
        {std::string(kUserAgent), "application/json\r\nX-Injected: 1"},
        {std::string(kUserAgent), "application/json\nX-Injected: 1"},
        {std::string(kUserAgent) + "\r\nX-Injected: 1", "application/json"},
        {std::string(kUserAgent), std::string("application/json\0X", 18)},
    };
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(server.ready());
    for (const auto& c : cases) {
        CurlHttpClient client(c.user_agent, "");
        const auto response = client.get(server.url("/p"), {c.accept, 64});
        EXPECT_FALSE(response.has_value()) << c.user_agent << " / " << c.accept;
    }
    EXPECT_EQ(server.connections(), 0);
    // The same client and server do talk once the values are clean.
    const auto response = CurlHttpClient(std::string(kUserAgent), "").get(server.url("/p"), {"application/json", 64});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "ok");
}

// An https-only request (the manifest's) never goes to plain http, not even
// by a redirect; any other (a package's) may. Both ways of making requests
// keep the rule.
TEST(UpdaterHttpClients, AnHttpsOnlyRequestFollowsRedirectsToHttpsOnly) {
    ASSERT_EQ(pki().problem, "");
    LoopbackServer secure(pki().file("server.pem"), pki().file("server.key"));
    LoopbackServer other_secure(pki().file("server.pem"), pki().file("server.key"));
    LoopbackServer plain;
    ASSERT_TRUE(secure.ready() && other_secure.ready() && plain.ready());
    const std::string to_plain = "/elsewhere/http/" + std::to_string(plain.port()) + "/json";
    const std::string to_secure = "/elsewhere/https/" + std::to_string(other_secure.port()) + "/json";
    struct Case {
        Url url;
        bool https_only;
        bool reaches_plain;
        std::string_view outcome;  // found in outcome()
    };
    const Case cases[] = {
        {secure.url(to_plain), true, false, "redirect to an address that is not https was refused"},
        {plain.url("/json"), true, false, "only an https address"},
        {secure.url(to_secure), true, false, "200 {"},
        {secure.url(to_plain), false, true, "200 {"},
        {plain.url("/json"), false, true, "200 {"},
    };
    auto in_process = client_trusting_test_ca();
    auto fetching = FetchProcessHttpClient(QUORVEL_TEST_PROGRAM, std::string(kUserAgent), pki().ca_pem);
    for (HttpClient* client : {static_cast<HttpClient*>(&in_process), static_cast<HttpClient*>(&fetching)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.url.text + (c.https_only ? " https only" : ""));
            const std::size_t plain_before = plain.requests().size();
            const auto response =
                client->get(c.url, {.accept = kAccept, .max_body = 4096, .time_limit = std::nullopt,
                                    .https_only = c.https_only});
            const std::string got =
                response ? std::to_string(response->status) + " " + response->body : response.error().message;
            EXPECT_NE(got.find(c.outcome), std::string::npos) << got;
            EXPECT_EQ(plain.requests().size() - plain_before, c.reaches_plain ? 1u : 0u);
        }
    }
}

// The updater's requests through a fetch process: the real program, started
// as the updater starts it.
FetchProcessHttpClient fetching_client(std::string extra_ca_pem) {
    return FetchProcessHttpClient(QUORVEL_TEST_PROGRAM, std::string(kUserAgent), std::move(extra_ca_pem));
}

// Status and body, or the message: what a caller can tell apart.
std::string outcome(const std::expected<HttpResponse, Error>& response) {
    return response ? std::to_string(response->status) + " " + response->body : "error: " + response.error().message;
}

TEST(UpdaterHttpClients, ServeCallersOnSeveralThreadsAtOnce) {
    ASSERT_EQ(pki().problem, "");
    LoopbackServer server(pki().file("server.pem"), pki().file("server.key"));
    ASSERT_TRUE(server.ready());
    auto in_process = client_trusting_test_ca();
    auto fetching = fetching_client(pki().ca_pem);
    constexpr int kThreads = 4;
    for (HttpClient* client : {static_cast<HttpClient*>(&in_process), static_cast<HttpClient*>(&fetching)}) {
        const std::size_t before = server.requests().size();
        std::vector<std::string> outcomes(kThreads);
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    const auto response = client->get(server.url("/json"), {kAccept, 4096});
                    outcomes[static_cast<std::size_t>(i)] = response ? response->body : response.error().message;
                });
            }
        }
        for (const auto& outcome : outcomes) EXPECT_EQ(outcome, kJson);
        EXPECT_EQ(server.requests().size() - before, static_cast<std::size_t>(kThreads));
    }
}

TEST(FetchProcessHttpClient, AnswersAsTheClientInThisProcessDoes) {
    ASSERT_EQ(pki().problem, "");
    LoopbackServer server(pki().file("server.pem"), pki().file("server.key"));
    ASSERT_TRUE(server.ready());
    struct Case {
        std::string_view path;
        std::size_t max_body;
    };
    const Case cases[] = {{"/json", 4096},       {"/empty", 4096},           {"/missing", 4096},
                          {"/sized/64", 64},     {"/sized/65", 64},          {"/chunked/300000", 300000},
                          {"/redirect/5", 4096}, {"/redirect/6", 4096}};
    auto in_process = client_trusting_test_ca();
    auto fetching = fetching_client(pki().ca_pem);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::size_t before = server.requests().size();
        const auto direct = in_process.get(server.url(c.path), {kAccept, c.max_body});
        const std::size_t direct_requests = server.requests().size() - before;
        const auto fetched = fetching.get(server.url(c.path), {kAccept, c.max_body});
        EXPECT_EQ(outcome(fetched), outcome(direct));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 2 * direct_requests);
        // The same headers went out, and nothing else.
        for (std::size_t i = 0; i < direct_requests; ++i)
            EXPECT_EQ(requests[before + direct_requests + i], requests[before + i]);
    }
}

TEST(FetchProcessHttpClient, CarriesEveryByteAndEveryTrustSetting) {
    ASSERT_EQ(pki().problem, "");
    std::string bytes;
    for (int i = 0; i < 4 * 256; ++i) bytes += static_cast<char>(i % 256);
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + bytes);
    ASSERT_TRUE(raw.ready());
    const auto whole = fetching_client(pki().ca_pem).get(raw.url("/p"), {kAccept, 1024});
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, bytes);

    struct Case {
        std::string_view name;
        std::string_view server;
        std::string extra_ca_pem;
        std::string_view outcome;  // found in outcome()
    };
    const Case cases[] = {
        {"signed by the extra CA", "server", pki().ca_pem, "200 {"},
        {"impostor", "impostor", pki().ca_pem, "certificate"},
        {"no extra CA", "server", "", "certificate"},
        {"PEM that is not a certificate", "server", "not a certificate\n", "extra CA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(pki().file(std::string(c.server) + ".pem"), pki().file(std::string(c.server) + ".key"));
        ASSERT_TRUE(server.ready());
        const auto response = fetching_client(c.extra_ca_pem).get(server.url("/json"), {kAccept, 4096});
        EXPECT_NE(outcome(response).find(c.outcome), std::string::npos) << outcome(response);
    }
    // Header values are checked where the request is made, before connecting.
    RawServer counted("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(counted.ready());
    EXPECT_FALSE(fetching_client(pki().ca_pem).get(counted.url("/p"), {std::string("a\0b", 3), 64}).has_value());
    EXPECT_FALSE(fetching_client(pki().ca_pem).get(counted.url("/p"), {"a\r\nX-Injected: 1", 64}).has_value());
    EXPECT_EQ(counted.connections(), 0);
}

TEST(FetchProcessHttpClient, FailsWhenTheProcessGivesNoWholeAnswer) {
    test_support::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    struct Case {
        std::string_view name;
        std::string script;  // empty: no such program
        std::string_view error;
    };
    const Case cases[] = {
        {"no such program", "", "could not be started"},
        {"ends before reading", "exit 0", "ended with status 0 without a whole answer"},
        {"fails", "cat > /dev/null; exit 3", "ended with status 3 without a whole answer"},
        {"killed", "cat > /dev/null; kill -9 $$", "ended by signal 9 without a whole answer"},
        {"cut short", "cat > /dev/null; printf '2:ok,3:200,10:abc'", "without a whole answer"},
        {"a body past the limit", "cat > /dev/null; printf '2:ok,3:200,5:abcde,'", "without a whole answer"},
        {"speaks of something else", "cat > /dev/null; printf '4:huh?,'", "without a whole answer"},
        // Not waited for: ended once it says more than an answer.
        {"goes on talking", "cat > /dev/null; printf '2:ok,3:200,2:ok,more'; exec sleep 30",
         "ended by signal 9 without a whole answer"},
    };
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(server.ready());
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = folder.path() / ("fetch-" + std::to_string(++number));
        if (!c.script.empty()) {
            std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
            fs::permissions(program, fs::perms::owner_all);
        }
        FetchProcessHttpClient client(program, std::string(kUserAgent), "");
        const auto response = client.get(server.url("/p"), {kAccept, 4});
        ASSERT_FALSE(response.has_value()) << response->body;
        EXPECT_NE(response.error().message.find(c.error), std::string::npos) << response.error().message;
        EXPECT_NE(response.error().message.find(server.url("/p").text), std::string::npos)
            << response.error().message;
    }

    // One that goes quiet is waited for to the request's time limit and a
    // grace beyond it, then ended.
    const auto program = folder.path() / "fetch-silent";
    std::ofstream(program) << "#!/bin/sh\ncat > /dev/null; exec sleep 60\n";
    fs::permissions(program, fs::perms::owner_all);
    using namespace std::chrono_literals;
    FetchProcessHttpClient client(program, std::string(kUserAgent), "", CurlHttpClient::default_stall_limit, 500ms);
    const auto response = client.get(
        server.url("/p"), {.accept = kAccept, .max_body = 4, .time_limit = TimeLimit{1s, 0}, .https_only = false});
    ASSERT_FALSE(response.has_value()) << response->body;
    EXPECT_NE(response.error().message.find("gave no answer within 1.5 s and was ended"), std::string::npos)
        << response.error().message;
}

TEST(FetchProcessHttpClient, TheProgramRefusesARequestItCannotRead) {
    for (const std::string_view input : {"", "garbage", "1:2,"}) {
        SCOPED_TRACE(input);
        const std::string command = "printf '%s' '" + std::string(input) + "' | '" + QUORVEL_TEST_PROGRAM + "' " +
                                    std::string(fetch_process_argument);
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string answer;
        char buffer[256];
        while (const std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) answer.append(buffer, got);
        const int status = pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(answer.rfind("5:error,", 0), 0U) << answer;
    }
}

}  // namespace
}  // namespace quorvel::gtk
