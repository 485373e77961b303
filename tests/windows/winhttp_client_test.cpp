// WinHttpClient against the loopback servers of https_test_server.py: a
// server whose certificate chains to the test CA in the prefix's Root
// store, an impostor with a self-signed certificate, and a plain-HTTP one.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/url.h"
#include "platform/windows/winhttp_client.h"

namespace quorvel::win {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view user_agent = "quorvel-read-updater/0.1.1";
constexpr std::string_view accept_json = "application/json";
constexpr std::string_view json = R"({"version":"0.2.0"})";
constexpr std::size_t roomy = 1 << 20;

std::string port(const char* variable) {
    char value[16] = {};
    const DWORD length = GetEnvironmentVariableA(variable, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// The driver script passes the ports it listens on.
class Servers : public ::testing::Test {
protected:
    void SetUp() override {
        trusted_ = port("QUORVEL_TEST_HTTPS_PORT");
        impostor_ = port("QUORVEL_TEST_IMPOSTOR_PORT");
        plain_ = port("QUORVEL_TEST_HTTP_PORT");
        ASSERT_FALSE(trusted_.empty() || impostor_.empty() || plain_.empty())
            << "run through https_test_server.py, which starts the servers";
    }

    static Url url(const std::string& scheme, const std::string& port, std::string_view path) {
        auto parsed = Url::parse(scheme + "://localhost:" + port + std::string(path));
        EXPECT_TRUE(parsed.has_value());
        return parsed.value_or(Url{});
    }
    Url trusted(std::string_view path) const { return url("https", trusted_, path); }

    std::string trusted_, impostor_, plain_;
    WinHttpClient client_{std::string(user_agent), 1500ms};
};

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST_F(Servers, ReturnsEveryStatusWithItsBody) {
    struct Case {
        std::string_view path;
        int status;
        std::string_view body;
    };
    const Case cases[] = {
        {"/json", 200, json},
        {"/empty", 204, ""},
        {"/missing", 404, "not here"},
        {"/chunked", 200, json},
        {"/redirect", 200, json},  // followed on the same server
        {"/chain/5", 200, json},
        {"/folder/relative", 200, json},  // to /folder/json
        {"/absolute", 200, json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = client_.get(trusted(c.path), {accept_json, roomy});
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
}

// The server echoes the request's header block. Besides Accept and
// User-Agent, WinHTTP sends only what HTTP/1.1 needs of it.
TEST_F(Servers, SendsOnlyAcceptAndUserAgentBesidesWhatHttpNeeds) {
    const auto response = client_.get(trusted("/echo-headers"), {"application/octet-stream", roomy});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    std::cout << "request as the server saw it:\n" << response->body << std::endl;

    std::istringstream lines(response->body);
    std::string request_line;
    std::getline(lines, request_line);
    EXPECT_EQ(request_line, "GET /echo-headers HTTP/1.1\r");
    std::multimap<std::string, std::string> headers;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        headers.emplace(lower(line.substr(0, colon)), value);
    }
    const std::multimap<std::string, std::string> ours = {
        {"accept", "application/octet-stream"},
        {"user-agent", std::string(user_agent)},
    };
    for (const auto& [name, value] : ours) {
        EXPECT_EQ(headers.count(name), 1u) << name;
        if (auto found = headers.find(name); found != headers.end()) {
            EXPECT_EQ(found->second, value) << name;
        }
    }
    ASSERT_EQ(headers.count("host"), 1u);
    EXPECT_EQ(headers.find("host")->second, "localhost:" + trusted_);
    for (const auto& [name, value] : headers) {
        EXPECT_TRUE(ours.contains(name) || name == "host" || name == "connection")
            << "unexpected header " << name << ": " << value;
    }
}

TEST_F(Servers, FailsBodiesPastTheLimitOrShortOfTheirLength) {
    struct Case {
        std::string_view path;
        std::size_t max_body;
        bool succeeds;
    };
    const Case cases[] = {
        {"/5000", 5000, true},            // exactly at the limit
        {"/5000", 4999, false},           // announced past the limit
        {"/5000-chunked", 5000, true},
        {"/5000-chunked", 4999, false},   // no length announced: counted
        {"/short", roomy, false},         // 100 announced, 40 sent, closed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with a limit of " + std::to_string(c.max_body));
        const auto response = client_.get(trusted(c.path), {accept_json, c.max_body});
        EXPECT_EQ(response.has_value(), c.succeeds) << (response ? "" : response.error().message);
        if (response) {
            EXPECT_EQ(response->body, std::string(5000, 'x'));
        }
    }
}

// Both servers answer in full after eight seconds: only the stall limit
// (1.5 s here) makes these requests fail.
TEST_F(Servers, FailsWhenTheServerStallsPastTheLimit) {
    for (const std::string_view path : {"/stall-before-headers", "/stall-in-body"}) {
        SCOPED_TRACE(path);
        const auto response = client_.get(trusted(path), {accept_json, roomy});
        ASSERT_FALSE(response.has_value()) << "status " << response->status;
        EXPECT_NE(response.error().message.find("sent nothing for 1500 ms"), std::string::npos)
            << response.error().message;
    }
}

TEST_F(Servers, FailsAfterFiveRedirects) {
    const auto response = client_.get(trusted("/chain/6"), {accept_json, roomy});
    ASSERT_FALSE(response.has_value()) << "status " << response->status;
    EXPECT_NE(response.error().message.find("more than 5 redirects"), std::string::npos) << response.error().message;
}

// One byte every 0.3 s never trips the 1.5 s stall limit; the time limit
// ends the request, in the headers or in the body, fixed or earned by the
// announced length (40 bytes at 10 a second: 4 s).
TEST_F(Servers, FailsWhenADrippingServerOutlastsTheTimeLimit) {
    struct Case {
        std::string_view path;
        TimeLimit limit;
        std::string_view error;
    };
    const Case cases[] = {
        {"/drip-headers", {3s, 0}, "time limit of 3 s"},
        {"/drip-body", {3s, 0}, "time limit of 3 s"},
        {"/drip-body", {1s, 10}, "time limit of 4 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.limit.bytes_per_second) + " B/s");
        const auto response = client_.get(
            trusted(c.path), {.accept = accept_json, .max_body = roomy, .time_limit = c.limit, .https_only = false});
        ASSERT_FALSE(response.has_value()) << "status " << response->status << ", " << response->body.size() << " bytes";
        EXPECT_NE(response.error().message.find(c.error), std::string::npos) << response.error().message;
    }
    // The same limits leave a prompt answer alone.
    const auto prompt = client_.get(
        trusted("/json"), {.accept = accept_json, .max_body = roomy, .time_limit = TimeLimit{3s, 0}, .https_only = true});
    ASSERT_TRUE(prompt.has_value()) << prompt.error().message;
    EXPECT_EQ(prompt->body, json);
}

TEST_F(Servers, RefusesAServerWhoseCertificateIsNotTrusted) {
    const auto response = client_.get(url("https", impostor_, "/json"), {accept_json, roomy});
    ASSERT_FALSE(response.has_value()) << "an impostor was trusted";
    EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
}

// Whether https-only or not, a request never goes from https to plain http;
// an https-only one does not start at plain http either.
TEST_F(Servers, NeverFollowsARedirectFromHttpsToHttp) {
    struct Case {
        Url url;
        bool https_only;
        std::string_view error;
    };
    const Case cases[] = {
        {trusted("/redirect-to-http"), false, "redirect from https to http://"},
        {trusted("/redirect-to-http"), true, "redirect from https to http://"},
        {url("http", plain_, "/json"), true, "only an https address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.text + (c.https_only ? " https only" : ""));
        const auto response =
            client_.get(c.url, {.accept = accept_json, .max_body = roomy, .time_limit = std::nullopt,
                                .https_only = c.https_only});
        ASSERT_FALSE(response.has_value()) << "status " << response->status;
        EXPECT_NE(response.error().message.find(c.error), std::string::npos) << response.error().message;
    }
    // The plain server counts the requests for /json it has had.
    const auto count = client_.get(url("http", plain_, "/count"), {accept_json, roomy});
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(count->body, "0");
}

TEST(WinHttpClient, RefusesLineBreaksInHeaderValuesBeforeConnecting) {
    // Nothing listens on port 1: an attempt to connect would fail otherwise.
    const auto target = Url::parse("https://localhost:1/latest.json");
    ASSERT_TRUE(target.has_value());
    WinHttpClient client{std::string(user_agent)};
    const auto smuggled = client.get(*target, {"application/json\r\nX-Evil: 1", roomy});
    ASSERT_FALSE(smuggled.has_value());
    EXPECT_NE(smuggled.error().message.find("line break"), std::string::npos) << smuggled.error().message;

    WinHttpClient bad_agent("agent\nX-Evil: 1");
    const auto from_agent = bad_agent.get(*target, {"application/json", roomy});
    ASSERT_FALSE(from_agent.has_value());
    EXPECT_NE(from_agent.error().message.find("line break"), std::string::npos) << from_agent.error().message;
}

}  // namespace
}  // namespace quorvel::win
