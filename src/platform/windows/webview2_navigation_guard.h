#pragma once

#include <windows.h>

#include <WebView2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/com_object.h"

namespace quorvel::win {

// Whether the bridge may speak to the document `web_view` shows now (its
// Source): only on the reader page's origin.
bool shows_reader_origin(ICoreWebView2* web_view, std::string_view reader_url);

// Downloads of one web view (DownloadStarting of ICoreWebView2_4): each is
// cancelled before the runtime saves anything, a web address going to the
// default browser instead. Where the runtime lacks the interface there is
// nothing to attach to.
class DownloadHandOver {
public:
    DownloadHandOver() = default;
    DownloadHandOver(const DownloadHandOver&) = delete;
    DownloadHandOver& operator=(const DownloadHandOver&) = delete;
    ~DownloadHandOver() { detach(); }

    void attach(ICoreWebView2* web_view);
    void detach();

private:
    ComRef<ICoreWebView2_4> web_view_;
    EventRegistrationToken token_{};
};

// Keeps the Reader window's web view on the reader page: every navigation
// of its main frame (NavigationStarting) is put to the core's rules, and
// its downloads are handed over. The program's own loads go through
// navigate and reload, so they are told from the page's. Main thread.
class ReaderNavigationGuard {
public:
    ReaderNavigationGuard(std::string reader_url, std::string local_origin)
        : reader_url_(std::move(reader_url)), local_origin_(std::move(local_origin)) {}
    ReaderNavigationGuard(const ReaderNavigationGuard&) = delete;
    ReaderNavigationGuard& operator=(const ReaderNavigationGuard&) = delete;
    ~ReaderNavigationGuard() { stop(); }

    void guard(ICoreWebView2* web_view);
    void stop();

    // The program's own loads, let through whatever they are for.
    HRESULT navigate(const std::wstring& address);
    HRESULT reload();

private:
    void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);

    std::string reader_url_;
    std::string local_origin_;  // "https://quorvel.localhost"
    ComRef<ICoreWebView2> web_view_;
    EventRegistrationToken starting_token_{};
    DownloadHandOver downloads_;
    std::optional<std::string> own_navigation_;  // asked for, not yet started
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel::win
