#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace quorvel::gtk {

// Keeps the Reader window's web view on the reader page: each navigation
// is put to the core's rules (decide-policy), the address of the document
// the main frame has committed to is kept for the bridge's origin check,
// and nothing is saved: a response the view cannot show is not loaded, and
// every download of the web context (pop-ups share it) is cancelled before
// WebKit asks where to put it, a web address going to the default browser
// instead. Main thread; outlives neither the view nor the context.
class ReaderNavigationGuard {
public:
    ReaderNavigationGuard(std::string reader_uri, std::string local_content)
        : reader_uri_(std::move(reader_uri)), local_scheme_(std::move(local_content)) {}
    ReaderNavigationGuard(const ReaderNavigationGuard&) = delete;
    ReaderNavigationGuard& operator=(const ReaderNavigationGuard&) = delete;
    ~ReaderNavigationGuard() { stop(); }

    void guard(WebKitWebView* view, WebKitWebContext* context);
    void stop();

    // The main frame's document as committed: its address changes only
    // when another document has replaced it (not while one is on its way,
    // as webkit_web_view_get_uri's does), and a same-document step cannot
    // change its origin.
    const std::string& page_address() const { return committed_uri_; }

private:
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer self);
    bool decide(WebKitNavigationPolicyDecision* decision);
    static bool hand_over_unshowable(WebKitResponsePolicyDecision* decision);

    std::string reader_uri_;
    std::string local_scheme_;  // "quorvel:"
    std::string committed_uri_;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
};

}  // namespace quorvel::gtk
