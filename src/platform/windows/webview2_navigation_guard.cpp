#include "platform/windows/webview2_navigation_guard.h"

#include <utility>

#include "app/navigation_policy.h"
#include "platform/windows/default_browser.h"
#include "platform/windows/wide_string.h"

namespace quorvel::win {
namespace {

using NavigationStarting =
    ComHandler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
               ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using DownloadStarting =
    ComHandler<ICoreWebView2DownloadStartingEventHandler, IID_ICoreWebView2DownloadStartingEventHandler,
               ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>;

std::string take_string(LPWSTR text) {
    std::string value = text != nullptr ? to_utf8(std::wstring_view(text)) : std::string();
    CoTaskMemFree(text);
    return value;
}

std::string source_of(ICoreWebView2* web_view) {
    LPWSTR source = nullptr;
    if (web_view == nullptr || FAILED(web_view->get_Source(&source))) return {};
    return take_string(source);
}

void hand_over_download(ICoreWebView2DownloadStartingEventArgs* args) {
    // Cancelled in the event itself: the runtime has saved nothing yet.
    args->put_Cancel(TRUE);
    ComRef<ICoreWebView2DownloadOperation> download;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_DownloadOperation(download.put())) || !download || FAILED(download->get_Uri(&uri))) return;
    const std::string address = take_string(uri);
    if (decide_download(address) == NavigationAction::hand_to_desktop) (void)open_in_default_browser(to_wide(address));
}

}  // namespace

bool shows_reader_origin(ICoreWebView2* web_view, std::string_view reader_url) {
    return bridge_may_reach(source_of(web_view), reader_url);
}

void DownloadHandOver::attach(ICoreWebView2* web_view) {
    detach();
    auto newer = ComRef<ICoreWebView2>::share(web_view).query<ICoreWebView2_4>(IID_ICoreWebView2_4);
    if (!newer) return;
    auto starting = DownloadStarting::make([](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
        if (args != nullptr) hand_over_download(args);
        return S_OK;
    });
    if (SUCCEEDED(newer->add_DownloadStarting(starting.get(), &token_))) web_view_ = std::move(newer);
}

void DownloadHandOver::detach() {
    if (web_view_) web_view_->remove_DownloadStarting(token_);
    web_view_.reset();
}

void ReaderNavigationGuard::guard(ICoreWebView2* web_view) {
    stop();
    auto starting = NavigationStarting::make(
        [this, alive = std::weak_ptr<bool>(alive_)](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            if (!alive.expired() && args != nullptr) on_navigation_starting(args);
            return S_OK;
        });
    if (SUCCEEDED(web_view->add_NavigationStarting(starting.get(), &starting_token_)))
        web_view_ = ComRef<ICoreWebView2>::share(web_view);
    downloads_.attach(web_view);
}

void ReaderNavigationGuard::stop() {
    if (web_view_) web_view_->remove_NavigationStarting(starting_token_);
    web_view_.reset();
    downloads_.detach();
    own_navigation_.reset();
}

HRESULT ReaderNavigationGuard::navigate(const std::wstring& address) {
    if (!web_view_) return E_UNEXPECTED;
    own_navigation_ = to_utf8(address);
    const HRESULT result = web_view_->Navigate(address.c_str());
    if (FAILED(result)) own_navigation_.reset();
    return result;
}

HRESULT ReaderNavigationGuard::reload() {
    if (!web_view_) return E_UNEXPECTED;
    own_navigation_ = source_of(web_view_.get());
    const HRESULT result = web_view_->Reload();
    if (FAILED(result)) own_navigation_.reset();
    return result;
}

void ReaderNavigationGuard::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    const std::string address = SUCCEEDED(args->get_Uri(&uri)) ? take_string(uri) : std::string();
    BOOL user_initiated = FALSE, redirected = FALSE;
    args->get_IsUserInitiated(&user_initiated);
    args->get_IsRedirected(&redirected);

    // The runtime counts the host's own navigations as the user's; the one
    // asked for last is told by where it goes. A redirect of it is the
    // server's.
    NavigationCause cause = NavigationCause::script;
    if (redirected) {
        cause = NavigationCause::redirect;
    } else if (own_navigation_ && (address == *own_navigation_ || same_origin(address, *own_navigation_))) {
        cause = NavigationCause::program;
        own_navigation_.reset();
    } else if (user_initiated) {
        cause = NavigationCause::link;
    }
    const std::string current = source_of(web_view_.get());
    const Navigation navigation{address, current, cause, user_initiated != FALSE};
    switch (decide_navigation(navigation, NavigationOrigins{reader_url_, local_origin_})) {
    case NavigationAction::load:
        return;
    case NavigationAction::hand_to_desktop:
        args->put_Cancel(TRUE);
        (void)open_in_default_browser(to_wide(address));
        return;
    case NavigationAction::refuse:
        // The current page stays as it is.
        args->put_Cancel(TRUE);
        return;
    }
}

}  // namespace quorvel::win
