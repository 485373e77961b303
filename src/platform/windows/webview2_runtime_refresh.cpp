#include "platform/windows/webview2_runtime_refresh.h"

#include <algorithm>
#include <optional>

namespace quorvel::win {
namespace {

using NewBrowserVersion =
    ComHandler<ICoreWebView2NewBrowserVersionAvailableEventHandler,
               IID_ICoreWebView2NewBrowserVersionAvailableEventHandler, ICoreWebView2Environment*, IUnknown*>;

}  // namespace

WebView2RuntimeRefresh::WebView2RuntimeRefresh(std::chrono::milliseconds idle, std::function<void()> news)
    : watch_(idle), news_(std::move(news)) {}

WebView2RuntimeRefresh::~WebView2RuntimeRefresh() { stop_following(); }

void WebView2RuntimeRefresh::follow(ICoreWebView2Environment* environment) {
    stop_following();
    if (environment == nullptr) return;
    // The handler is the environment's until removed; this object outlives
    // it there, since stop_following comes first.
    auto handler = NewBrowserVersion::make([this](ICoreWebView2Environment*, IUnknown*) {
        watch_.new_version(RuntimeUpdateWatch::Clock::now());
        if (news_) news_();
        return S_OK;
    });
    if (SUCCEEDED(environment->add_NewBrowserVersionAvailable(handler.get(), &token_)))
        followed_ = ComRef<ICoreWebView2Environment>::share(environment);
}

void WebView2RuntimeRefresh::stop_following() {
    if (followed_) followed_->remove_NewBrowserVersionAvailable(token_);
    followed_.reset();
}

bool WebView2RuntimeRefresh::due(bool window_visible, ICoreWebView2* web_view) const {
    std::optional<bool> playing;
    if (web_view != nullptr) {
        ComRef<ICoreWebView2_8> asked;
        BOOL value = FALSE;
        if (SUCCEEDED(web_view->QueryInterface(IID_ICoreWebView2_8, reinterpret_cast<void**>(asked.put()))) && asked &&
            SUCCEEDED(asked->get_IsDocumentPlayingAudio(&value)))
            playing = value != FALSE;
    }
    return watch_.due(RuntimeUpdateWatch::Clock::now(), window_visible, playing);
}

std::chrono::milliseconds WebView2RuntimeRefresh::check_interval() const {
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(watch_.idle());
    return std::clamp(idle / 10, std::chrono::milliseconds(200), std::chrono::milliseconds(60000));
}

}  // namespace quorvel::win
