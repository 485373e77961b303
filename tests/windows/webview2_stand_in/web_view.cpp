// The stand-in's environment, controller, web view, settings and event
// arguments. Everything runs on the thread that made the environment.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "page_event_args.h"
#include "platform/windows/com_object.h"
#include "stand_in.h"
#include "webview2_stubs.h"

using quorvel::win::ComObject;
using quorvel::win::ComRef;

namespace stand_in {
namespace {

// What the runtime answers a call on a web view that is gone.
const HRESULT gone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// A stub-based object answering the given interfaces; calls the stand-in
// does not implement are written down.
template <typename Stub, const IID&... Iids>
class Object : public ComObject<Stub, Iids...> {
protected:
    HRESULT unexpected_call(const char* name) override {
        record("call", {{"name", name}});
        return E_NOTIMPL;
    }
};

template <typename Handler>
class Handlers {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        token->value = ++last_;
        handlers_.emplace(last_, ComRef<Handler>::share(handler));
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        handlers_.erase(token.value);
        return S_OK;
    }
    // In registration order; a handler may remove itself or others.
    template <typename... Args>
    void invoke(Args... args) {
        std::vector<ComRef<Handler>> current;
        for (auto& [token, handler] : handlers_) current.push_back(handler);
        for (auto& handler : current) handler->Invoke(args...);
    }

private:
    std::map<std::int64_t, ComRef<Handler>> handlers_;
    std::int64_t last_ = 0;
};

bool matches_filter(std::wstring_view filter, std::wstring_view url) {
    if (filter.ends_with(L'*')) return url.starts_with(filter.substr(0, filter.size() - 1));
    return url == filter;
}

class Settings final : public Object<StubICoreWebView2Settings3, IID_ICoreWebView2Settings,
                                     IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3> {
public:
#define STAND_IN_BOOL_SETTING(Name, initial)                          \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {      \
        if (value == nullptr) return E_POINTER;                        \
        *value = Name##_;                                              \
        return S_OK;                                                   \
    }                                                                  \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {       \
        Name##_ = value;                                               \
        record("setting", {{"name", #Name}, {"value", value != FALSE}}); \
        return S_OK;                                                   \
    }                                                                  \
                                                                       \
private:                                                               \
    BOOL Name##_ = initial;                                            \
                                                                       \
public:
    STAND_IN_BOOL_SETTING(IsScriptEnabled, TRUE)
    STAND_IN_BOOL_SETTING(IsWebMessageEnabled, TRUE)
    STAND_IN_BOOL_SETTING(AreDefaultScriptDialogsEnabled, TRUE)
    STAND_IN_BOOL_SETTING(IsStatusBarEnabled, TRUE)
    STAND_IN_BOOL_SETTING(AreDevToolsEnabled, TRUE)
    STAND_IN_BOOL_SETTING(AreDefaultContextMenusEnabled, TRUE)
    STAND_IN_BOOL_SETTING(AreHostObjectsAllowed, TRUE)
    STAND_IN_BOOL_SETTING(IsZoomControlEnabled, TRUE)
    STAND_IN_BOOL_SETTING(IsBuiltInErrorPageEnabled, TRUE)
    STAND_IN_BOOL_SETTING(AreBrowserAcceleratorKeysEnabled, TRUE)
#undef STAND_IN_BOOL_SETTING
};

class NavigationCompletedArgs final
    : public Object<StubICoreWebView2NavigationCompletedEventArgs, IID_ICoreWebView2NavigationCompletedEventArgs> {
public:
    NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
        : success_(success), status_(status), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = success_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        if (value == nullptr) return E_POINTER;
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        if (value == nullptr) return E_POINTER;
        *value = id_;
        return S_OK;
    }

private:
    bool success_;
    COREWEBVIEW2_WEB_ERROR_STATUS status_;
    UINT64 id_;
};

class Request final : public Object<StubICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return copy_out(uri_, value); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* value) override { return copy_out(L"GET", value); }

private:
    std::wstring uri_;
};

class Response final : public Object<StubICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
public:
    Response(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content_(ComRef<IStream>::share(content)), status_(status), reason_(std::move(reason)),
          headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Content(IStream** value) override {
        if (value == nullptr) return E_POINTER;
        *value = content_.get();
        if (*value != nullptr) (*value)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override {
        if (value == nullptr) return E_POINTER;
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* value) override { return copy_out(reason_, value); }

    int status() const { return status_; }
    nlohmann::json describe() const {
        std::string body;
        if (content_) {
            char buffer[4096];
            ULONG read = 0;
            while (SUCCEEDED(content_->Read(buffer, sizeof buffer, &read)) && read > 0) body.append(buffer, read);
        }
        return {{"status", status_}, {"reason", utf8(reason_)}, {"headers", utf8(headers_)}, {"body", body}};
    }

private:
    ComRef<IStream> content_;
    int status_;
    std::wstring reason_;
    std::wstring headers_;
};

class ResourceRequestedArgs final : public Object<StubICoreWebView2WebResourceRequestedEventArgs,
                                                  IID_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceRequestedArgs(std::wstring uri)
        : request_(ComRef<ICoreWebView2WebResourceRequest>::adopt(new Request(std::move(uri)))) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** value) override {
        if (value == nullptr) return E_POINTER;
        *value = request_.get();
        request_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** value) override {
        if (value == nullptr) return E_POINTER;
        *value = response_.get();
        if (*value != nullptr) (*value)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        response_ = ComRef<ICoreWebView2WebResourceResponse>::share(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* value) override {
        if (value == nullptr) return E_POINTER;
        *value = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }

    // Only responses the stand-in made can be read back.
    Response* response() const { return static_cast<Response*>(response_.get()); }

private:
    ComRef<ICoreWebView2WebResourceRequest> request_;
    ComRef<ICoreWebView2WebResourceResponse> response_;
};

class ProcessFailedArgs final
    : public Object<StubICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
        if (value == nullptr) return E_POINTER;
        *value = kind_;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class BrowserProcessExitedArgs final : public Object<StubICoreWebView2BrowserProcessExitedEventArgs,
                                                     IID_ICoreWebView2BrowserProcessExitedEventArgs> {
public:
    explicit BrowserProcessExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* value) override {
        if (value == nullptr) return E_POINTER;
        *value = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
        if (value == nullptr) return E_POINTER;
        *value = GetCurrentProcessId();
        return S_OK;
    }

private:
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
};

// A window the page asks for: what the host is told, and what it answers.
class WindowFeatures final : public Object<StubICoreWebView2WindowFeatures, IID_ICoreWebView2WindowFeatures> {
public:
    WindowFeatures(UINT32 width, UINT32 height) : width_(width), height_(height) {}
    HRESULT STDMETHODCALLTYPE get_HasPosition(BOOL* value) override { return flag(FALSE, value); }
    HRESULT STDMETHODCALLTYPE get_HasSize(BOOL* value) override { return flag(width_ > 0 && height_ > 0, value); }
    HRESULT STDMETHODCALLTYPE get_Width(UINT32* value) override { return number(width_, value); }
    HRESULT STDMETHODCALLTYPE get_Height(UINT32* value) override { return number(height_, value); }
    HRESULT STDMETHODCALLTYPE get_Left(UINT32* value) override { return number(0, value); }
    HRESULT STDMETHODCALLTYPE get_Top(UINT32* value) override { return number(0, value); }

private:
    static HRESULT flag(BOOL answer, BOOL* value) {
        if (value == nullptr) return E_POINTER;
        *value = answer;
        return S_OK;
    }
    static HRESULT number(UINT32 answer, UINT32* value) {
        if (value == nullptr) return E_POINTER;
        *value = answer;
        return S_OK;
    }
    UINT32 width_, height_;
};

class Deferral final : public Object<StubICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
public:
    explicit Deferral(std::function<void()> completed) : completed_(std::move(completed)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (auto completed = std::exchange(completed_, nullptr)) completed();
        return S_OK;
    }

private:
    std::function<void()> completed_;
};


class Environment;
std::vector<Environment*>& live_environments() {
    static std::vector<Environment*> environments;
    return environments;
}

class WebView;
std::vector<WebView*>& live_web_views() {
    static std::vector<WebView*> views;
    return views;
}

class NewWindowArgs;

class WebView final
    : public Object<StubICoreWebView2_8, IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3,
                    IID_ICoreWebView2_4, IID_ICoreWebView2_5, IID_ICoreWebView2_6, IID_ICoreWebView2_7,
                    IID_ICoreWebView2_8> {
public:
    explicit WebView(const void* environment) : environment_(environment) { live_web_views().push_back(this); }
    ~WebView() override { std::erase(live_web_views(), this); }

    void close() { gone_ = true; }

    void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        if (gone_) return;
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) gone_ = true;
        auto args = ComRef<ICoreWebView2ProcessFailedEventArgs>::adopt(new ProcessFailedArgs(kind));
        ComRef<ICoreWebView2> self = ComRef<ICoreWebView2>::share(this);
        InsideProcessFailed inside;
        process_failed_.invoke(self.get(), args.get());
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** value) override {
        if (value == nullptr) return E_POINTER;
        if (gone_) return gone;
        *value = settings_.get();
        settings_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        record("source_read", {{"source", utf8(source_)}});
        return copy_out(source_, value);
    }
    HRESULT STDMETHODCALLTYPE get_IsDocumentPlayingAudio(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        if (gone_) return gone;
        const bool playing = pages_play_audio();
        record("is_document_playing_audio", {{"answer", playing}});
        *value = playing ? TRUE : FALSE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (uri == nullptr) return E_INVALIDARG;
        if (gone_) return gone;
        navigated_ = true;
        record("navigate", {{"url", utf8(uri)}, {"ms", GetTickCount64()}});
        // The runtime counts the host's navigations as the user's.
        start_navigation({uri}, true);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (gone_) return gone;
        record("reload", {{"url", utf8(source_)}});
        start_navigation({source_}, true);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        if (gone_) return gone;
        record("script", {{"text", utf8(script)}});
        if (handler != nullptr) {
            auto done = ComRef<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
            post([done] { done->Invoke(S_OK, L"null"); });
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                      EventRegistrationToken* token) override {
        return navigation_completed_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
        return navigation_completed_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                       EventRegistrationToken* token) override {
        return resource_requested_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
        return resource_requested_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override {
        return process_failed_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
        return process_failed_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        return new_window_requested_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
        return new_window_requested_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* handler,
                                                       EventRegistrationToken* token) override {
        return window_close_requested_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) override {
        return window_close_requested_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        return navigation_starting_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
        return navigation_starting_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
        return download_starting_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken token) override {
        return download_starting_.remove(token);
    }

    // The page navigates its main frame, through the redirects after the
    // first address (see page_action below).
    void page_navigates(const std::vector<std::wstring>& hops, bool user_initiated) {
        if (!gone_) start_navigation(hops, user_initiated);
    }
    // The page asks for a resource (a script, a fetch) on an address the
    // host filters; what the host answered is written down.
    void page_requests(const std::wstring& url) {
        if (gone_ || std::none_of(filters_.begin(), filters_.end(),
                                  [&](const std::wstring& filter) { return matches_filter(filter, url); }))
            return;
        auto args = ComRef<ResourceRequestedArgs>::adopt(new ResourceRequestedArgs(url));
        resource_requested_.invoke(static_cast<ICoreWebView2*>(this),
                                   static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
        nlohmann::json answer = nullptr;
        if (Response* response = args->response()) answer = response->describe();
        record("subresource", {{"url", utf8(url)}, {"response", answer}});
    }
    // The page starts a download; unless the host cancels it, the runtime
    // would save it.
    void page_downloads(const std::wstring& uri) {
        if (gone_) return;
        auto args = ComRef<DownloadStartingArgs>::adopt(new DownloadStartingArgs(uri));
        ComRef<ICoreWebView2> self = ComRef<ICoreWebView2>::share(this);
        download_starting_.invoke(self.get(), static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
        record("download", {{"uri", utf8(uri)}, {"saved", !args->cancelled()}});
    }

    // The page asks for a window (see request_new_window below).
    void ask_for_window(const NewWindowRequest& request);
    // The page calls window.close().
    void close_itself() {
        if (gone_) return;
        record("window_close_requested");
        ComRef<ICoreWebView2> self = ComRef<ICoreWebView2>::share(this);
        window_close_requested_.invoke(self.get(), static_cast<IUnknown*>(nullptr));
    }
    bool is_gone() const { return gone_; }
    bool navigated() const { return navigated_; }
    const void* environment() const { return environment_; }
    // The runtime loads what the page opened in the window it was handed.
    void open(const std::wstring& url) { start_navigation({url}, true); }

    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (uri == nullptr) return E_INVALIDARG;
        record("resource_filter", {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
        filters_.emplace_back(uri);
        return S_OK;
    }

private:
    // NavigationStarting for the address and each redirect after it, as the
    // runtime raises it; a host that cancels one keeps the document it had.
    void start_navigation(const std::vector<std::wstring>& hops, bool user_initiated) {
        const UINT64 id = navigation_id_ + 1;
        auto self = ComRef<ICoreWebView2>::share(this);
        for (std::size_t hop = 0; hop < hops.size(); ++hop) {
            auto args = ComRef<NavigationStartingArgs>::adopt(
                new NavigationStartingArgs(hops[hop], user_initiated, hop > 0, id));
            navigation_starting_.invoke(self.get(), static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
            record("navigation_starting", {{"url", utf8(hops[hop])}, {"user_initiated", user_initiated},
                                           {"redirected", hop > 0}, {"cancelled", args->cancelled()}});
            if (args->cancelled()) {
                const std::wstring url = hops[hop];
                post([this, self, url, id] { report_completed(url, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, id); });
                return;
            }
        }
        const std::wstring url = hops.back();
        source_ = url;
        navigation_id_ = id;
        post([this, self, url, id] { finish_navigation(url, id); });
    }

    void report_completed(const std::wstring& url, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id) {
        if (gone_) return;
        record("navigation_completed", {{"url", utf8(url)}, {"success", success}, {"status", static_cast<int>(status)}});
        auto args = ComRef<ICoreWebView2NavigationCompletedEventArgs>::adopt(
            new NavigationCompletedArgs(success, status, id));
        navigation_completed_.invoke(static_cast<ICoreWebView2*>(this), args.get());
    }

    void finish_navigation(const std::wstring& url, UINT64 id) {
        if (gone_) return;
        bool success = true;
        auto status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        if (id != navigation_id_) {
            success = false;  // a newer navigation replaced it
            status = COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
        } else if (std::any_of(filters_.begin(), filters_.end(),
                               [&](const std::wstring& filter) { return matches_filter(filter, url); })) {
            auto args = ComRef<ResourceRequestedArgs>::adopt(new ResourceRequestedArgs(url));
            resource_requested_.invoke(static_cast<ICoreWebView2*>(this),
                                       static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
            if (Response* response = args->response()) {
                auto described = response->describe();
                described["url"] = utf8(url);
                record("response", described);
                success = response->status() >= 200 && response->status() < 300;
            } else {
                success = false;  // nobody answered: the host does not exist
            }
            if (!success) status = COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED;
        } else if (navigation_fails(url)) {
            success = false;
            status = COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
        }
        report_completed(url, success, status, id);
    }

    ComRef<Settings> settings_ = ComRef<Settings>::adopt(new Settings);
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
    Handlers<ICoreWebView2WindowCloseRequestedEventHandler> window_close_requested_;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
    Handlers<ICoreWebView2DownloadStartingEventHandler> download_starting_;
    const void* environment_;
    bool navigated_ = false;
    std::vector<std::wstring> filters_;
    std::wstring source_ = L"about:blank";
    UINT64 navigation_id_ = 0;
    bool gone_ = false;
};

// What the host answers a window request with, written down once it has
// answered (at once, or when it completes its deferral).
class NewWindowArgs final
    : public Object<StubICoreWebView2NewWindowRequestedEventArgs2, IID_ICoreWebView2NewWindowRequestedEventArgs,
                    IID_ICoreWebView2NewWindowRequestedEventArgs2> {
public:
    NewWindowArgs(const NewWindowRequest& request, const void* environment)
        : request_(request), environment_(environment) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return copy_out(request_.uri, value); }
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override { return copy_out(request_.name, value); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = request_.user_initiated ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** value) override {
        if (value == nullptr) return E_POINTER;
        *value = new WindowFeatures(request_.width, request_.height);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* web_view) override {
        new_window_ = ComRef<ICoreWebView2>::share(web_view);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** value) override {
        if (value == nullptr) return E_POINTER;
        *value = new_window_.get();
        if (*value != nullptr) (*value)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** value) override {
        if (value == nullptr) return E_POINTER;
        deferred_ = true;
        auto self = ComRef<NewWindowArgs>::share(this);
        *value = new Deferral([self] { self->answered(); });
        return S_OK;
    }

    bool deferred() const { return deferred_; }
    void answered();

private:
    NewWindowRequest request_;
    const void* environment_;
    ComRef<ICoreWebView2> new_window_;
    BOOL handled_ = FALSE;
    bool deferred_ = false;
};

void NewWindowArgs::answered() {
    auto* web_view = static_cast<WebView*>(new_window_.get());
    nlohmann::json fields = {{"uri", utf8(request_.uri)}, {"handled", handled_ != FALSE}, {"new_window", web_view != nullptr}};
    if (web_view != nullptr) {
        // A web view of another environment, or one already navigated,
        // would lose the opener; the runtime refuses both.
        fields["same_environment"] = web_view->environment() == environment_;
        fields["navigated_before"] = web_view->navigated();
    }
    record("new_window_answered", fields);
    if (web_view != nullptr && web_view->environment() == environment_ && !web_view->navigated())
        web_view->open(request_.uri);
}

void WebView::ask_for_window(const NewWindowRequest& request) {
    if (gone_) return;
    record("new_window_requested", {{"uri", utf8(request.uri)}});
    auto args = ComRef<NewWindowArgs>::adopt(new NewWindowArgs(request, environment_));
    ComRef<ICoreWebView2> self = ComRef<ICoreWebView2>::share(this);
    new_window_requested_.invoke(self.get(), static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
    if (!args->deferred()) args->answered();
}

class Controller final : public Object<StubICoreWebView2Controller, IID_ICoreWebView2Controller> {
public:
    Controller(HWND parent, Environment* environment);

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
        if (value == nullptr) return E_POINTER;
        if (closed_) return gone;
        *value = web_view_.get();
        web_view_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = visible_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        visible_ = value;
        record("visible", {{"value", value != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
        if (value == nullptr) return E_POINTER;
        *value = bounds_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        bounds_ = value;
        record("bounds", {{"left", value.left}, {"top", value.top}, {"right", value.right}, {"bottom", value.bottom}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        if (closed_) return gone;
        record("move_focus", {{"reason", static_cast<int>(reason)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* value) override {
        if (value == nullptr) return E_POINTER;
        *value = parent_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override;

private:
    HWND parent_;
    ComRef<ICoreWebView2Environment> environment_;
    ComRef<WebView> web_view_;
    RECT bounds_{};
    BOOL visible_ = TRUE;
    bool closed_ = false;
};

class Environment final
    : public Object<StubICoreWebView2Environment5, IID_ICoreWebView2Environment, IID_ICoreWebView2Environment2,
                    IID_ICoreWebView2Environment3, IID_ICoreWebView2Environment4, IID_ICoreWebView2Environment5> {
public:
    Environment() { live_environments().push_back(this); }
    ~Environment() override { std::erase(live_environments(), this); }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (handler == nullptr) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        note_runtime_call("ICoreWebView2Environment::CreateCoreWebView2Controller");
        record("controller", {{"parent", reinterpret_cast<std::uintptr_t>(parent)}});
        auto completed = ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
        if (const auto failure = take_creation_failure("controller")) {
            record("creation_failed", {{"stage", "controller"}, {"result", static_cast<std::uint32_t>(*failure)}});
            post([completed, failure] { completed->Invoke(*failure, nullptr); });
            return S_OK;
        }
        auto controller = ComRef<ICoreWebView2Controller>::adopt(new Controller(parent, this));
        ++open_controllers_;
        post([controller, completed] { completed->Invoke(S_OK, controller.get()); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                       EventRegistrationToken* token) override {
        return browser_exited_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override {
        return browser_exited_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                             EventRegistrationToken* token) override {
        return new_version_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
        return new_version_.remove(token);
    }
    void announce_new_version() {
        new_version_.invoke(static_cast<ICoreWebView2Environment*>(this), static_cast<IUnknown*>(nullptr));
    }

    // The browser process ends a moment after its last web view closed,
    // having let go of the profile folder.
    void controller_closed() {
        if (--open_controllers_ > 0 || exited_) return;
        auto self = ComRef<ICoreWebView2Environment>::share(this);
        post_after(200, [this, self] {
            if (open_controllers_ == 0 && !exited_) browser_process_exited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
        });
    }

    void browser_process_exited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
        exited_ = true;
        record("browser_process_exited", {{"kind", static_cast<int>(kind)}});
        auto args = ComRef<ICoreWebView2BrowserProcessExitedEventArgs>::adopt(new BrowserProcessExitedArgs(kind));
        browser_exited_.invoke(static_cast<ICoreWebView2Environment*>(this), args.get());
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        *response = new Response(content, status, reason != nullptr ? reason : L"", headers != nullptr ? headers : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* value) override { return copy_out(L"120.0.0.0", value); }

private:
    Handlers<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited_;
    Handlers<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version_;
    int open_controllers_ = 0;
    bool exited_ = false;
};

Controller::Controller(HWND parent, Environment* environment)
    : parent_(parent),
      environment_(ComRef<ICoreWebView2Environment>::share(environment)),
      web_view_(ComRef<WebView>::adopt(new WebView(static_cast<const void*>(environment)))) {}

HRESULT STDMETHODCALLTYPE Controller::Close() {
    note_runtime_call("ICoreWebView2Controller::Close");
    if (closed_) return S_OK;
    closed_ = true;
    web_view_->close();
    record("close");
    static_cast<Environment*>(environment_.get())->controller_closed();
    return S_OK;
}

}  // namespace

ICoreWebView2Environment* make_environment() { return new Environment; }

void request_new_window(const NewWindowRequest& request) {
    // The page in the first web view made, the Reader window's.
    for (WebView* view : live_web_views()) {
        if (view->is_gone()) continue;
        ComRef<WebView>::share(view)->ask_for_window(request);
        return;
    }
}

void page_action(const PageAction& action) {
    if (action.kind == PageAction::Kind::popup_download) {
        for (auto view = live_web_views().rbegin(); view != live_web_views().rend(); ++view) {
            if ((*view)->is_gone()) continue;
            ComRef<WebView>::share(*view)->page_downloads(action.addresses.front());
            return;
        }
        return;
    }
    // The page in the first web view made, the Reader window's.
    for (WebView* view : live_web_views()) {
        if (view->is_gone()) continue;
        auto held = ComRef<WebView>::share(view);
        if (action.kind == PageAction::Kind::download)
            held->page_downloads(action.addresses.front());
        else if (action.kind == PageAction::Kind::request)
            held->page_requests(action.addresses.front());
        else
            held->page_navigates(action.addresses, action.user_initiated);
        return;
    }
}

void close_newest_window() {
    for (auto view = live_web_views().rbegin(); view != live_web_views().rend(); ++view) {
        if ((*view)->is_gone()) continue;
        ComRef<WebView>::share(*view)->close_itself();
        return;
    }
}

void announce_new_browser_version() {
    record("new_browser_version_available", {{"environments", live_environments().size()}});
    std::vector<ComRef<ICoreWebView2Environment>> environments;
    for (Environment* environment : live_environments())
        environments.push_back(ComRef<ICoreWebView2Environment>::share(environment));
    for (auto& environment : environments) static_cast<Environment*>(environment.get())->announce_new_version();
}

void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    record("process_failed", {{"kind", static_cast<int>(kind)}});
    std::vector<ComRef<WebView>> views;
    for (WebView* view : live_web_views()) views.push_back(ComRef<WebView>::share(view));
    for (auto& view : views) view->fail_process(kind);
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) return;
    std::vector<ComRef<ICoreWebView2Environment>> environments;
    for (Environment* environment : live_environments())
        environments.push_back(ComRef<ICoreWebView2Environment>::share(environment));
    for (auto& environment : environments)
        static_cast<Environment*>(environment.get())->browser_process_exited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
}

}  // namespace stand_in
