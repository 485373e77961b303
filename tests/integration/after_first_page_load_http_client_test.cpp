#include "platform/linux/gtk/after_first_page_load_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quorvel::gtk {
namespace {

using namespace std::chrono_literals;

class CountingClient final : public HttpClient {
public:
    std::expected<HttpResponse, Error> get(const Url& url, const HttpRequest&) override {
        ++calls;
        return HttpResponse{200, url.text};
    }
    std::atomic<int> calls{0};
};

Url address() { return Url::parse("https://127.0.0.1/latest.json").value_or(Url{}); }

TEST(AfterFirstPageLoadHttpClient, HoldsARequestUntilThePageHasLoaded) {
    auto inner = std::make_shared<CountingClient>();
    auto latch = std::make_shared<FirstPageLoadLatch>();
    AfterFirstPageLoadHttpClient client(inner, latch, 60s);
    std::expected<HttpResponse, Error> response = fail("not answered");
    std::thread request([&] { response = client.get(address(), {"application/json", 64}); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inner->calls, 0) << "the request went out before the page had loaded";
    latch->open();
    request.join();
    EXPECT_EQ(inner->calls, 1);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, address().text);

    // Once open, requests pass at once.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.get(address(), {"application/json", 64}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(inner->calls, 2);
}

TEST(AfterFirstPageLoadHttpClient, APageThatNeverLoadsHoldsTheRequestOnlyForTheBound) {
    auto inner = std::make_shared<CountingClient>();
    AfterFirstPageLoadHttpClient client(inner, std::make_shared<FirstPageLoadLatch>(), 100ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.get(address(), {"application/json", 64}).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(inner->calls, 1);
}

}  // namespace
}  // namespace quorvel::gtk
