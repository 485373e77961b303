#include "platform/linux/gtk/reader_navigation_guard.h"

#include "app/navigation_policy.h"
#include "platform/linux/gtk/desktop_handler.h"

namespace quorvel::gtk {
namespace {

NavigationCause cause_of(WebKitNavigationAction* action) {
    if (webkit_navigation_action_is_redirect(action)) return NavigationCause::redirect;
    const auto type = webkit_navigation_action_get_navigation_type(action);
    const bool followed = type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
    // A click a script makes (element.click()) carries no gesture: the
    // page's doing, not the user's.
    return followed && webkit_navigation_action_is_user_gesture(action) ? NavigationCause::link
                                                                        : NavigationCause::script;
}

}  // namespace

void ReaderNavigationGuard::guard(WebKitWebView* view, WebKitWebContext* context) {
    view_ = view;
    context_ = context;
    g_signal_connect(view, "decide-policy", G_CALLBACK(&ReaderNavigationGuard::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&ReaderNavigationGuard::on_load_changed), this);
    g_signal_connect(context, "download-started", G_CALLBACK(&ReaderNavigationGuard::on_download_started), this);
}

void ReaderNavigationGuard::stop() {
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (context_ != nullptr) g_signal_handlers_disconnect_by_data(context_, this);
    view_ = nullptr;
    context_ = nullptr;
}

gboolean ReaderNavigationGuard::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                 WebKitPolicyDecisionType type, gpointer self) {
    // New windows are the page window opener's.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return hand_over_unshowable(WEBKIT_RESPONSE_POLICY_DECISION(decision)) ? TRUE : FALSE;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    return static_cast<ReaderNavigationGuard*>(self)->decide(WEBKIT_NAVIGATION_POLICY_DECISION(decision)) ? TRUE
                                                                                                          : FALSE;
}

bool ReaderNavigationGuard::hand_over_unshowable(WebKitResponsePolicyDecision* decision) {
    // What the web view can show loads; anything else would be a download.
    // An attachment it could show becomes one of WebKit's own, which
    // on_download_started cancels.
    if (webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string address = uri != nullptr ? uri : "";
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    // A frame's document is the page's business, not the user's.
    if (webkit_response_policy_decision_is_main_frame_main_resource(decision) &&
        decide_download(address) == NavigationAction::hand_to_desktop)
        open_with_desktop(address.c_str());
    return true;
}

bool ReaderNavigationGuard::decide(WebKitNavigationPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string address = uri != nullptr ? uri : "";
    // WebKitGTK says neither which frame a navigation is for nor whether
    // the program started it. The program's own loads all go to the reader
    // page's origin, which loads anyway; a frame's navigation is judged as
    // the window's would be.
    const Navigation navigation{address, committed_uri_, cause_of(action),
                                webkit_navigation_action_is_user_gesture(action) != FALSE};
    switch (decide_navigation(navigation, NavigationOrigins{reader_uri_, local_scheme_})) {
        case NavigationAction::load:
            return false;  // WebKit's own handling
        case NavigationAction::hand_to_desktop:
            webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
            open_with_desktop(address.c_str());
            return true;
        case NavigationAction::refuse:
            webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
            return true;
    }
    return false;
}

void ReaderNavigationGuard::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<ReaderNavigationGuard*>(self)->committed_uri_ = uri != nullptr ? uri : "";
}

void ReaderNavigationGuard::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Cancelled before WebKit asks where to save it: nothing is written.
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string address = uri != nullptr ? uri : "";
    webkit_download_cancel(download);
    if (decide_download(address) == NavigationAction::hand_to_desktop) open_with_desktop(address.c_str());
}

}  // namespace quorvel::gtk
