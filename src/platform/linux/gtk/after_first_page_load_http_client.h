#pragma once

#include <chrono>
#include <memory>

#include "platform/linux/gtk/first_page_load_latch.h"
#include "update/http_client.h"

namespace quorvel::gtk {

// Holds each request until the first page load has ended, at most `bound`.
// The automatic update check starts with the program, and its fetch process
// loads the program's libraries again: at the same moment as the page's own
// loading it made the page come measurably later. What the check has to say
// ("Updating Quorvel Read to version …") needs the page anyway. Requests made
// later, such as the tray's check, pass at once.
class AfterFirstPageLoadHttpClient final : public HttpClient {
public:
    static constexpr std::chrono::milliseconds default_bound{10'000};

    AfterFirstPageLoadHttpClient(std::shared_ptr<HttpClient> inner, std::shared_ptr<FirstPageLoadLatch> latch,
                                 std::chrono::milliseconds bound = default_bound)
        : inner_(std::move(inner)), latch_(std::move(latch)), bound_(bound) {}

    std::expected<HttpResponse, Error> get(const Url& url, const HttpRequest& request) override {
        latch_->wait(bound_);
        return inner_->get(url, request);
    }

private:
    std::shared_ptr<HttpClient> inner_;
    std::shared_ptr<FirstPageLoadLatch> latch_;
    std::chrono::milliseconds bound_;
};

}  // namespace quorvel::gtk
