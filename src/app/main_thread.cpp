#include "app/main_thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

void run_on_main_thread(const AppHandle& app, std::move_only_function<void(Application&)> work) {
    if (app->on_main_thread()) {
        work(*app);
        return;
    }
    app->post([app, work = std::move(work)]() mutable { work(*app); });
}

namespace {

// One answer handed from the main thread to a waiting thread.
class VisibilityReply {
public:
    void set(std::expected<bool, Error> answer) {
        {
            std::lock_guard lock(mutex_);
            if (answer_) return;
            answer_ = std::move(answer);
        }
        ready_.notify_one();
    }

    std::expected<bool, Error> wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return answer_.has_value(); });
        return *answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<std::expected<bool, Error>> answer_;
};

// Answers the waiting thread even when the queued task is dropped unrun
// (the event loop has ended), so no caller waits forever.
class ReplyGuard {
public:
    explicit ReplyGuard(std::shared_ptr<VisibilityReply> reply) : reply_(std::move(reply)) {}
    ReplyGuard(ReplyGuard&&) = default;
    ReplyGuard& operator=(ReplyGuard&&) = default;
    ~ReplyGuard() {
        if (reply_) reply_->set(fail("the event loop ended before answering"));
    }

    void set(std::expected<bool, Error> answer) {
        reply_->set(std::move(answer));
        reply_.reset();
    }

private:
    std::shared_ptr<VisibilityReply> reply_;
};

std::expected<bool, Error> visibility_of(Application& app, std::string_view label) {
    const Window* window = app.find_window(label);
    if (window == nullptr) return fail("no window labelled '" + std::string(label) + "'");
    return window->is_visible();
}

}  // namespace

std::expected<bool, Error> query_window_visible(const AppHandle& app, std::string_view label) {
    if (app->on_main_thread()) return visibility_of(*app, label);

    auto reply = std::make_shared<VisibilityReply>();
    app->post([app, guard = ReplyGuard(reply), label = std::string(label)]() mutable {
        guard.set(visibility_of(*app, label));
    });
    return reply->wait();
}

}  // namespace quorvel
