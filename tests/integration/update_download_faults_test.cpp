// The updater's HTTPS client and the update flow against a loopback TLS
// server that misbehaves on purpose: it cuts the connection in the middle of
// the body, lies about the length, sends more than the updater accepts, or
// answers slowly. Each fault must end in a clean failure (or, for a slow but
// complete answer, in the right body), and nothing may be installed from a
// download that went wrong.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/base64.h"
#include "app/semver.h"
#include "app/url.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/fetch_process.h"
#include "platform/linux/self_replace_installer.h"
#include "update/manifest_updater.h"

// Each test scripts the server's replies in a table, starts a FaultyTlsServer on them and sends a
// CurlHttpClient to it; the last test adds a ManifestUpdater and an installer on top. They share
// one Workbench, made on the first call of bench(), whose certificate serves both ends of the
// connection and whose minisign key signs the package. Replies run on the server's thread while
// the test waits in its request, so whatever they capture by reference must outlive the server. A
// test asserts bench().ok() first, since without the tools there is neither a certificate nor a
// key.
extern char** environ;
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using test_support::read_file_bytes;
using namespace std::chrono_literals;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before a tool or the updater opens it. An existing file is replaced, not appended to.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program without a shell; true when it exits with status 0.
bool run(std::vector<std::string> args, const fs::path& log) {
    // These pointers lead into the strings of `args`, taken by value so that they are writable and
    // stay put until the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input, a tool that asks a question reads end of file instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the log when 2 is
    // made a copy of it. Opening with O_APPEND keeps the output of earlier tools.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawnp looks the program up in PATH and returns an error number rather than setting
    // errno. The pid means something only when it returns 0.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A program killed by a signal has no exit status, so WIFEXITED is tested before WEXITSTATUS
    // and such a run counts as failed.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string minisign_program() {
    const char* configured = std::getenv("QUORVEL_MINISIGN");
    // A variable that is set but empty counts as not set.
    return configured != nullptr && *configured != '\0' ? configured : "minisign";
}

// A folder of its own with a self-signed certificate for 127.0.0.1 (which
// the client is told to trust), a minisign key pair, and a program file for
// the installer to replace.
class Workbench {
public:
    Workbench() {
        dir_ = fs::temp_directory_path() / ("quorvel-download-faults-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        const fs::path log = dir_ / "tools.log";
        // The address has to be in subjectAltName, where TLS clients look for an IP address, or
        // the certificate would not match the server's URL. -nodes and -W leave both private keys
        // without a password, so nothing later has to ask for one. minisign runs only if openssl
        // succeeded.
        ok_ = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                   file("server.key"), "-out", file("server.pem")},
                  log) &&
              run({minisign_program(), "-G", "-W", "-p", file("minisign.pub"), "-s", file("minisign.key")}, log);
        // The log holds the output of both tools up to the failure, and the tests print it when
        // they assert ok().
        if (!ok_) problem_ = read_file_bytes(log);
    }
    ~Workbench() {
        // The overload with an error code does not throw for a file it can't remove, which matters
        // in a destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Workbench(const Workbench&) = delete;
    Workbench& operator=(const Workbench&) = delete;

    bool ok() const { return ok_; }
    const std::string& problem() const { return problem_; }
    std::string file(std::string_view name) const { return (dir_ / name).string(); }
    const fs::path& dir() const { return dir_; }

    // The Base64 of the signature file minisign writes for `bytes`.
    std::string sign(std::string_view bytes, std::string_view trusted_comment) const {
        // The file names are fixed, so each call overwrites the package and signature of the one
        // before. Both files stay in the folder until the Workbench goes.
        write_file(file("package"), bytes);
        // A failed run gives an empty string, which the caller has to check for; the tool's reason
        // is in tools.log.
        if (!run({minisign_program(), "-S", "-W", "-s", file("minisign.key"), "-m", file("package"), "-x",
                  file("package.minisig"), "-t", std::string(trusted_comment)},
                 dir_ / "tools.log"))
            return "";
        const std::string text = read_file_bytes(file("package.minisig"));
        // The whole text of the file is encoded, its comment lines included, not just the line
        // with the signature.
        return base64_encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    }

    std::string public_key_base64() const {
        const std::string text = read_file_bytes(file("minisign.pub"));
        return base64_encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    }

private:
    fs::path dir_;
    bool ok_ = false;
    std::string problem_;
};

const Workbench& bench() {
    // Made once per process, on the first call, so the tools generate their keys a single time;
    // the folder is removed when the program exits.
    static const Workbench made;
    return made;
}

// What the server does with one connection once it has read the request:
// write through `send`, sleep, and return; the connection then ends with a
// TLS close_notify when `clean_close` is set, or is cut without one.
struct Reply {
    // `send` gives false once a write has failed, so replies chain their writes with && and stop
    // at the first failure. It refers to the connection's own objects and must not be kept after
    // `act` returns.
    std::function<void(const std::function<bool(std::string_view)>& send)> act;
    bool clean_close = true;
};

// A TLS server on an ephemeral 127.0.0.1 port that answers each request by
// its path from a table of replies, byte by byte as told, so it can break
// the rules a proper server library keeps.
class FaultyTlsServer {
public:
    // Any step that fails returns early, which leaves port_ at -1 and no thread running; ready()
    // then says false.
    explicit FaultyTlsServer(std::vector<std::pair<std::string, Reply>> replies) : replies_(std::move(replies)) {
        context_.reset(SSL_CTX_new(TLS_server_method()));
        if (!context_ ||
            SSL_CTX_use_certificate_chain_file(context_.get(), bench().file("server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_.get(), bench().file("server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address asks for port 0, so the kernel picks a free one. getsockname then
        // writes the chosen port back into the same struct.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // The thread starts last, because it reads the context, the listener and the replies
        // without a lock and nothing changes them afterwards. The socket is listening by now, so a
        // client may connect even before the first accept.
        thread_ = std::thread([this] { serve(); });
    }

    ~FaultyTlsServer() {
        // The order matters: the shutdown makes the blocked accept fail, the join waits for
        // serve() to return, and only then is the descriptor closed, so its number can't be reused
        // while the thread still holds it. A reply in progress runs to its end first, sleeps
        // included.
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes accept()
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }

    FaultyTlsServer(const FaultyTlsServer&) = delete;
    FaultyTlsServer& operator=(const FaultyTlsServer&) = delete;

    bool ready() const { return port_ > 0; }
    // Counts requests whose headers arrived in full, so a failed handshake is not in it. The count
    // goes up before the reply is sent, so a client that has seen any of the reply finds its
    // request counted.
    int requests() const { return requests_.load(); }

    std::string address(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    Url url(std::string_view path) const {
        auto url = Url::parse(address(path));
        // ASSERT_TRUE would need a function that returns void, so a bad address is recorded as a
        // failure and an empty Url is handed back.
        EXPECT_TRUE(url.has_value());
        return url.value_or(Url{});
    }

private:
    struct ContextFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };

    // Connections are answered one after another on this one thread, so a reply that sleeps also
    // holds up the connection behind it.
    void serve() {
        for (;;) {
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            answer(connection);
            // SSL_set_fd does not pass the socket on to the SSL object, so it is closed here,
            // after answer() has freed that object.
            close(connection);
        }
    }

    void answer(int connection) {
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
        if (!ssl || SSL_set_fd(ssl.get(), connection) != 1 || SSL_accept(ssl.get()) != 1) {
            // OpenSSL keeps a queue of errors per thread; it is emptied so that the next
            // connection starts without those of this one.
            ERR_clear_error();
            return;
        }
        std::string request;
        char buffer[4096];
        // The headers may come in several reads. Searching the whole text each time also finds a
        // blank line split between two of them.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        ++requests_;
        // Position 4 is just past "GET ". For "GET /package HTTP/1.1" the next space is at 12, so
        // 12 - 4 = 8 characters are taken: "/package".
        const std::string path = request.substr(4, request.find(' ', 4) - 4);  // "GET /path HTTP/1.1"
        const Reply* reply = nullptr;
        for (const auto& [p, r] : replies_) {
            if (p == path) reply = &r;
        }
        const auto send = [&](std::string_view bytes) {
            // Nothing to send counts as sent, because SSL_write is not meant for a length of zero.
            return bytes.empty() || SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
        };
        if (reply == nullptr) {
            send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            reply->act(send);
        }
        // SSL_shutdown is called once: it sends our close_notify and does not wait for the
        // client's. Skipped, the client sees just the TCP connection end.
        if (reply == nullptr || reply->clean_close) SSL_shutdown(ssl.get());
        ERR_clear_error();
    }

    std::vector<std::pair<std::string, Reply>> replies_;
    std::unique_ptr<SSL_CTX, ContextFree> context_;
    int listener_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::atomic<int> requests_{0};
};

std::string head(std::string_view status, std::string_view extra_headers) {
    // Each extra header has to bring its own line end. With none, as in head("200 OK", ""), no
    // length is announced and the body lasts until the connection closes.
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra_headers) + "Connection: close\r\n\r\n";
}

Reply whole(std::string headers, std::string body) {
    // Headers and body are captured by value, so the reply stays valid after the strings it was
    // made from are gone.
    return {[=](const auto& send) { send(headers) && send(body); }};
}

CurlHttpClient trusting_client() { return CurlHttpClient("quorvel-read-updater/0.1.1", read_file_bytes(bench().file("server.pem"))); }

TEST(DownloadFaults, EveryBrokenTransferFailsAndHandsBackNothing) {
    ASSERT_TRUE(bench().ok()) << bench().problem();
    const std::string body(4000, 'p');
    struct Case {
        std::string_view name;
        Reply reply;
        std::size_t max_body;
        std::string_view error;  // found in the message
    };
    const Case cases[] = {
        {"cut without close_notify half way through the announced length",
         {[&](const auto& send) { send(head("200 OK", "Content-Length: 4000\r\n")) && send(body.substr(0, 2000)); },
          false},
         8000, "transfer closed with 2000 bytes remaining"},
        {"closed cleanly half way through the announced length",
         whole(head("200 OK", "Content-Length: 4000\r\n"), body.substr(0, 2000)), 8000,
         "transfer closed with 2000 bytes remaining"},
        {"cut in the middle of a chunk",
         {[&](const auto& send) {
              send(head("200 OK", "Transfer-Encoding: chunked\r\n")) && send("fa0\r\n") && send(body.substr(0, 100));
          },
          false},
         8000, "transfer closed with outstanding read data remaining"},
        {"cut between the headers and the body",
         {[&](const auto& send) { send(head("200 OK", "Content-Length: 10\r\n")); }, false}, 8000,
         "transfer closed with 10 bytes remaining"},
        {"cut inside the status line", {[](const auto& send) { send("HTTP/1.1 20"); }, false}, 8000,
         "Empty reply from server"},
        {"announced length past the ceiling", whole(head("200 OK", "Content-Length: 4000\r\n"), body), 3999,
         "announces 4000 bytes"},
        {"chunked body past the ceiling",
         whole(head("200 OK", "Transfer-Encoding: chunked\r\n"), "fa0\r\n" + body + "\r\n0\r\n\r\n"), 3999,
         "limit of 3999 bytes"},
        {"close-delimited body past the ceiling", whole(head("200 OK", ""), body), 3999, "limit of 3999 bytes"},
        {"chunks longer than the announced length",
         whole(head("200 OK", "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n"), "fa0\r\n" + body + "\r\n0\r\n\r\n"),
         8000, "Content-Length of 10"},
        {"a length with a unit", whole(head("200 OK", "Content-Length: 4k\r\n"), body), 8000,
         "malformed Content-Length \"4k\""},
        {"a hexadecimal length", whole(head("200 OK", "Content-Length: 0x10\r\n"), body), 8000,
         "malformed Content-Length"},
        // libcurl refuses these two itself.
        {"a negative length", whole(head("200 OK", "Content-Length: -1\r\n"), body), 8000, "Invalid Content-Length"},
        {"an empty length", whole(head("200 OK", "Content-Length:\r\n"), body), 8000, "Invalid Content-Length"},
        {"two different lengths",
         whole(head("200 OK", "Content-Length: 4000\r\nContent-Length: 3000\r\n"), body), 8000,
         "two different Content-Length values"},
        {"a smaller second length", whole(head("200 OK", "Content-Length: 3000\r\nContent-Length: 4000\r\n"), body),
         8000, "two different Content-Length values"},
    };
    auto client = trusting_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyTlsServer server({{"/p", c.reply}});
        ASSERT_TRUE(server.ready());
        const auto response = client.get(server.url("/p"), {"application/octet-stream", c.max_body});
        ASSERT_FALSE(response.has_value()) << "got " << response->body.size() << " bytes, status " << response->status;
        EXPECT_NE(response.error().message.find(c.error), std::string::npos) << response.error().message;
        EXPECT_EQ(server.requests(), 1) << "nothing is retried";
    }
}

TEST(DownloadFaults, BytesPastTheAnnouncedLengthAreNotBody) {
    ASSERT_TRUE(bench().ok()) << bench().problem();
    FaultyTlsServer server({{"/p", whole(head("200 OK", "Content-Length: 5\r\n"), "hello, and more")}});
    ASSERT_TRUE(server.ready());
    const auto response = trusting_client().get(server.url("/p"), {"application/octet-stream", 64});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "hello");
}

// A slow server is waited for and what it finally sends is taken; one that
// stalls and then hangs up within the stall limit fails when it hangs up.
TEST(DownloadFaults, ASlowServerIsWaitedForAndAStalledOneFailsWhenItHangsUp) {
    ASSERT_TRUE(bench().ok()) << bench().problem();
    const std::string body = "slow but complete";
    const Reply trickle{[&](const auto& send) {
        if (!send(head("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n"))) return;
        for (char c : body) {
            std::this_thread::sleep_for(100ms);
            if (!send(std::string_view(&c, 1))) return;
        }
    }};
    const Reply stall_then_hang_up{[](const auto& send) {
                                       send(head("200 OK", "Content-Length: 100\r\n"));
                                       std::this_thread::sleep_for(2s);
                                   },
                                   false};
    const Reply silent_then_hang_up{[](const auto&) { std::this_thread::sleep_for(2s); }, false};
    FaultyTlsServer server({{"/slow", trickle}, {"/stall", stall_then_hang_up}, {"/silent", silent_then_hang_up}});
    ASSERT_TRUE(server.ready());
    auto client = trusting_client();

    const auto slow = client.get(server.url("/slow"), {"application/octet-stream", 64});
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    EXPECT_EQ(slow->body, body);

    struct Stalled {
        std::string_view path;
        std::string_view error;  // the hang-up, in curl's words
    };
    for (const Stalled& c : {Stalled{"/stall", "transfer closed with 100 bytes remaining"},
                             Stalled{"/silent", "Empty reply from server"}}) {
        SCOPED_TRACE(c.path);
        const auto response = client.get(server.url(c.path), {"application/octet-stream", 64});
        ASSERT_FALSE(response.has_value());
        // It failed because the server hung up, not at a limit of its own.
        EXPECT_NE(response.error().message.find(c.error), std::string::npos) << response.error().message;
    }
}

// A server that goes quiet for longer than the stall limit fails the
// request at the limit, whether it went quiet before the headers or in the
// middle of the body; a trickle that keeps coming is not a stall.
TEST(DownloadFaults, AServerSilentPastTheStallLimitFailsAtTheLimit) {
    ASSERT_TRUE(bench().ok()) << bench().problem();
    const Reply silent_mid_body{[](const auto& send) {
                                    if (!send(head("200 OK", "Content-Length: 100\r\n") + "partial")) return;
                                    std::this_thread::sleep_for(6s);
                                },
                                false};
    const Reply silent_at_once{[](const auto&) { std::this_thread::sleep_for(6s); }, false};
    const std::string body = "a trickle";
    const Reply trickle{[&](const auto& send) {
        if (!send(head("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n"))) return;
        for (char c : body) {
            std::this_thread::sleep_for(300ms);
            if (!send(std::string_view(&c, 1))) return;
        }
    }};
    FaultyTlsServer server({{"/mid", silent_mid_body}, {"/start", silent_at_once}, {"/trickle", trickle}});
    ASSERT_TRUE(server.ready());
    CurlHttpClient client("quorvel-read-updater/0.1.1", read_file_bytes(bench().file("server.pem")), 2s);

    for (const std::string_view path : {"/mid", "/start"}) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        const auto response = client.get(server.url(path), {"application/octet-stream", 1024});
        ASSERT_FALSE(response.has_value());
        EXPECT_NE(response.error().message.find("sent nothing for 2 s"), std::string::npos)
            << response.error().message;
        // Well before the server's own hang-up at 6 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    const auto trickled = client.get(server.url("/trickle"), {"application/octet-stream", 1024});
    ASSERT_TRUE(trickled.has_value()) << trickled.error().message;
    EXPECT_EQ(trickled->body, body);
}

// A server that sends one byte now and then, never pausing long enough for
// the silence check, is stopped by the request's time limit: a fixed one, or
// one scaled to the length it announced. A slow body whose size earns it
// more than the floor is taken whole. Both the client here and the fetch
// process the program uses keep the limit.
TEST(DownloadFaults, AServerThatDripsFailsAtTheTimeLimit) {
    ASSERT_TRUE(bench().ok()) << bench().problem();
    // 24 bytes at 0.5 s each: 12 s, well past every limit below but the last.
    const std::string dripped(24, 'd');
    const auto drip = [](std::string bytes, std::chrono::milliseconds pause) {
        return Reply{[bytes = std::move(bytes), pause](const auto& send) {
                         for (const char c : bytes) {
                             if (!send(std::string_view(&c, 1))) return;
                             std::this_thread::sleep_for(pause);
                         }
                     },
                     false};
    };
    const std::string announced = head("200 OK", "Content-Length: 24\r\n");
    const auto after = [](std::string headers, std::string body, std::chrono::milliseconds pause, bool clean) {
        return Reply{[headers = std::move(headers), body = std::move(body), pause](const auto& send) {
                         if (!send(headers)) return;
                         for (const char c : body) {
                             std::this_thread::sleep_for(pause);
                             if (!send(std::string_view(&c, 1))) return;
                         }
                     },
                     clean};
    };
    const std::string short_body = "just in time";
    struct Case {
        std::string_view name;
        Reply reply;
        TimeLimit limit;
        std::string_view outcome;  // the body, or part of the message
    };
    const Case cases[] = {
        {"headers dripped", drip(announced + dripped, 500ms), {2s, 0}, "time limit of 2 s"},
        {"body dripped", after(announced, dripped, 500ms, false), {2s, 0}, "time limit of 2 s"},
        // 24 announced bytes at 8 bytes a second earn 3 s.
        {"body dripped, limit by its length", after(announced, dripped, 500ms, false), {1s, 8},
         "time limit of 3 s"},
        // Without a length, what has come so far counts: at 2 bytes a second
        // against 4 earned, the 2 s floor ends it.
        {"body of no announced length dripped", after(head("200 OK", ""), dripped, 500ms, false), {2s, 4},
         "time limit of 2 s"},
        // 12 bytes in about 3 s: over the 2 s floor, inside the 6 s its size earns.
        {"slow body its length earns time for", after(head("200 OK", "Content-Length: 12\r\n"), short_body, 250ms, true),
         {2s, 2}, short_body},
    };
    auto in_process = std::make_shared<CurlHttpClient>(trusting_client());
    auto fetching = std::make_shared<FetchProcessHttpClient>(QUORVEL_TEST_PROGRAM, "quorvel-read-updater/0.1.1",
                                                             read_file_bytes(bench().file("server.pem")));
    for (const auto& [where, client] :
         {std::pair<std::string_view, std::shared_ptr<HttpClient>>{"in this process", in_process},
          std::pair<std::string_view, std::shared_ptr<HttpClient>>{"in a fetch process", fetching}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::string(where));
            // A server of its own, so no earlier case's drip delays this one.
            FaultyTlsServer server({{"/p", c.reply}});
            ASSERT_TRUE(server.ready());
            const auto response =
                client->get(server.url("/p"), {.accept = "application/octet-stream", .max_body = 1024,
                                               .time_limit = c.limit, .https_only = false});
            if (c.outcome == short_body) {
                ASSERT_TRUE(response.has_value()) << response.error().message;
                EXPECT_EQ(response->body, short_body);
            } else {
                ASSERT_FALSE(response.has_value()) << "got " << response->body.size() << " bytes";
                EXPECT_NE(response.error().message.find(c.outcome), std::string::npos) << response.error().message;
            }
        }
    }
}

// A text written by the test and read by the server thread.
class Shared {
public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        // A copy is returned, made under the lock, so the reader holds nothing that a later set()
        // could change.
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

std::set<std::string> names_in(const fs::path& dir) {
    // A set compares equal whatever order the directory lists its entries in. Only names are
    // looked at, so a file with new contents makes no difference.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A recording installer: the update flow may reach it only with a package
// that downloaded whole and verified.
class RecordingInstaller final : public PackageInstaller {
public:
    explicit RecordingInstaller(fs::path program) : real_(std::move(program)) {}
    InstallerKind installer_kind() const override { return InstallerKind::linux_executable; }
    Outcome install(const Installer& installer) override {
        // Counted before the real installer runs, so an installation that fails counts as a call
        // too.
        ++calls;
        return real_.install(installer);
    }
    int calls = 0;

private:
    SelfReplaceInstaller real_;
};

TEST(DownloadFaults, TheUpdateFlowInstallsOnlyAWholeVerifiedPackage) {
    ASSERT_TRUE(bench().ok()) << bench().problem();
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // \x7f. The package is 4 + 20000 = 20004 bytes long.
    const std::string package = std::string("\x7f" "ELF", 4) + std::string(20000, 'n');
    // The signed comment names the same version as the manifest below.
    const std::string signature = bench().sign(package, "version:0.2.0");
    ASSERT_FALSE(signature.empty()) << read_file_bytes(bench().dir() / "tools.log");
    const std::string length = "Content-Length: " + std::to_string(package.size()) + "\r\n";

    struct Case {
        std::string_view name;
        Reply package_reply;
        bool installs;
    };
    // The package that is one byte short announces 20003 bytes and sends 20003, so as a transfer
    // it is complete and the signature is what has to refuse it. The server error sends the right
    // bytes with the right length, which leaves the status as the one thing wrong.
    const Case cases[] = {
        {"whole package", whole(head("200 OK", length), package), true},
        {"cut half way", {[&](const auto& send) { send(head("200 OK", length)) && send(package.substr(0, 10000)); }, false}, false},
        {"closed cleanly before the end", whole(head("200 OK", length), package.substr(0, package.size() - 1)), false},
        {"one byte short with a length that agrees",
         whole(head("200 OK", "Content-Length: " + std::to_string(package.size() - 1) + "\r\n"),
               package.substr(0, package.size() - 1)),
         false},
        {"server error", whole(head("500 Internal Server Error", length), package), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = bench().dir() / "quorvel-read";
        // Written anew for each case, so that the program installed by an earlier one can't be
        // taken for this one's result.
        write_file(program, "old program");
        // The manifest names the server's own port, known once it runs.
        const auto manifest = std::make_shared<Shared>();
        // The reply shares ownership of the text and reads it when the request comes, so the text
        // can be filled in after the server has started.
        const Reply manifest_reply{[manifest](const auto& send) {
            const std::string text = manifest->get();
            send(head("200 OK", "Content-Length: " + std::to_string(text.size()) + "\r\n")) && send(text);
        }};
        FaultyTlsServer server({{"/latest.json", manifest_reply}, {"/package", c.package_reply}});
        ASSERT_TRUE(server.ready());
        // This has to come after ready(), when the port is known, and before check(), which
        // fetches the manifest.
        manifest->set(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + server.address("/package") +
                      R"(","signature":")" + signature + R"("}}})");
        // Listed once the program, the package and its signature are in the folder, so a name that
        // is new afterwards comes from the update flow.
        const auto files_before = names_in(bench().dir());

        UpdaterSettings settings;
        settings.endpoints = {server.url("/latest.json")};
        settings.public_key = bench().public_key_base64();
        auto installer = std::make_shared<RecordingInstaller>(program);
        // The running version, 0.1.1, is lower than the manifest's 0.2.0, so check() has an update
        // to offer.
        ManifestUpdater updater(settings, SemVer{0, 1, 1, {}, {}}, std::make_shared<CurlHttpClient>(trusting_client()),
                                installer);

        // The update check's sequence: check, download and verify, install.
        const auto update = updater.check();
        ASSERT_TRUE(update.has_value()) << update.error().message;
        // There are two layers: the outer one says whether the check worked, the inner one whether
        // it found an update.
        ASSERT_TRUE(update->has_value());
        auto downloaded = updater.download_and_verify(**update);
        EXPECT_EQ(downloaded.has_value(), c.installs) << (downloaded ? "" : downloaded.error().message);
        if (downloaded) {
            // The downloaded package is moved into the call and must not be used after it.
            const auto installed = updater.install(**update, std::move(*downloaded));
            EXPECT_TRUE(installed.has_value()) << installed.error().message;
        }
        EXPECT_EQ(installer->calls, c.installs ? 1 : 0);
        // Besides the count of calls, the program's bytes are compared: the whole new package
        // after an installation, the old text after any failure.
        EXPECT_EQ(read_file_bytes(program), c.installs ? package : "old program");
        EXPECT_EQ(names_in(bench().dir()), files_before) << "no partial download is left behind";
        EXPECT_EQ(server.requests(), 2) << "one manifest and one package request, nothing retried";
    }
}

}  // namespace
}  // namespace quorvel::gtk
