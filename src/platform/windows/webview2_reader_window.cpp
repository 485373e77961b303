// The Reader window with a Microsoft Edge WebView2 web view inside. Built
// only against the WebView2 SDK (QUORVEL_WEBVIEW2_SDK_DIR); without it the
// program uses the plain window (plain_reader_window.cpp).
//
// MinGW has no WRL, so the few COM objects WebView2 wants from us (the
// environment options and one-method completion handlers) are written out
// here. They answer QueryInterface for IUnknown only: WebView2 calls them
// through the typed pointers it is given.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/embedded_resources.h"
#include "app/local_content.h"
#include "platform/windows/reader_frame.h"
#include "platform/windows/reader_window_factory.h"
#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

// The program's own origin; requests on it are answered from the built-in
// content table.
constexpr wchar_t local_origin_filter[] = L"https://quorvel.localhost/*";
constexpr std::string_view local_origin = "https://quorvel.localhost";
constexpr std::array<LocalContentEntry, 1> content_table{{{"/index.html", "text/html; charset=utf-8"}}};

// Holds one COM reference.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef& other) : pointer_(other.pointer_) {
        if (pointer_ != nullptr) pointer_->AddRef();
    }
    ComRef& operator=(ComRef other) {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComRef() { reset(); }

    // Takes a reference the caller already owns.
    static ComRef adopt(T* pointer) {
        ComRef ref;
        ref.pointer_ = pointer;
        return ref;
    }
    // Adds a reference of its own.
    static ComRef share(T* pointer) {
        if (pointer != nullptr) pointer->AddRef();
        return adopt(pointer);
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    T** put() {
        reset();
        return &pointer_;
    }
    void reset() {
        if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
    }

private:
    T* pointer_ = nullptr;
};

template <typename Interface>
class ComObject : public Interface {
public:
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

// A completion or event handler whose Invoke calls `function`.
template <typename Interface, typename... Args>
class Handler final : public ComObject<Interface> {
public:
    explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

    static ComRef<Interface> make(std::function<HRESULT(Args...)> function) {
        return ComRef<Interface>::adopt(new Handler(std::move(function)));
    }

private:
    std::function<HRESULT(Args...)> function_;
};

using EnvironmentCompleted =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using NavigationCompleted =
    Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using ResourceRequested = Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>;
using ScriptCompleted = Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

HRESULT copy_out(const std::wstring& text, LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*value == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*value, text.c_str(), bytes);
    return S_OK;
}

// The environment options: the browser arguments exactly as configured,
// replacing the runtime's default argument set.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
public:
    explicit EnvironmentOptions(std::wstring arguments) : arguments_(std::move(arguments)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy_out(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        arguments_ = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        language_ = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy_out(target_version_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        target_version_ = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) return E_POINTER;
        *allow = single_sign_on_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        single_sign_on_ = allow;
        return S_OK;
    }

private:
    std::wstring arguments_;
    std::wstring language_;
    // The oldest runtime with everything used here (the build may raise it).
    std::wstring target_version_ = QUORVEL_WEBVIEW2_TARGET_VERSION;
    BOOL single_sign_on_ = FALSE;
};

std::string hresult_text(HRESULT result) { return system_message(static_cast<std::uint32_t>(result)); }

class WebView2ReaderWindow final : public Window {
public:
    WebView2ReaderWindow(const WindowDefinition& definition, ReaderWindowHooks hooks)
        : label_(definition.label),
          reader_url_(to_wide(definition.url.text)),
          browser_arguments_(to_wide(definition.browser_arguments)),
          hooks_(std::move(hooks)),
          alive_(std::make_shared<bool>(true)) {}

    ~WebView2ReaderWindow() override {
        if (web_view_) {
            web_view_->remove_NavigationCompleted(navigation_token_);
            web_view_->remove_WebResourceRequested(resource_token_);
        }
        if (controller_) controller_->Close();
    }

    Outcome open(const WindowDefinition& definition) {
        LPWSTR version = nullptr;
        const HRESULT found = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
        if (version != nullptr) CoTaskMemFree(version);
        if (FAILED(found) || version == nullptr) return fail("no Microsoft Edge WebView2 runtime is installed");

        auto frame = ReaderFrame::create(definition, FrameEvents{
                                                         .close_requested = [this] { return on_close_request(); },
                                                         .resized = [this](RECT client) { fit(client); },
                                                         .moved =
                                                             [this] {
                                                                 if (controller_)
                                                                     controller_->NotifyParentWindowPositionChanged();
                                                             },
                                                         .focused =
                                                             [this] {
                                                                 if (controller_)
                                                                     controller_->MoveFocus(
                                                                         COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                                                             },
                                                     });
        if (!frame) return std::unexpected(frame.error());
        frame_ = *std::move(frame);

        // No browser folder and no data folder of our own: the installed
        // runtime and its default profile location.
        auto options = ComRef<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(browser_arguments_));
        auto created = EnvironmentCompleted::make(
            [this, alive = std::weak_ptr<bool>(alive_)](HRESULT result, ICoreWebView2Environment* environment) {
                if (alive.expired()) return S_OK;
                on_environment(result, environment);
                return S_OK;
            });
        const HRESULT started =
            CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, options.get(), created.get());
        if (FAILED(started)) return fail("the WebView2 environment could not start: " + hresult_text(started));
        return {};
    }

    std::string_view label() const override { return label_; }
    Outcome show() override { return frame_->show(); }
    Outcome unminimize() override { return frame_->unminimize(); }
    Outcome focus() override { return frame_->focus(); }
    Outcome hide() override { return frame_->hide(); }
    bool is_visible() const override { return frame_->is_visible(); }

    Outcome evaluate_script(std::string_view script) override {
        // Until the web view exists scripts wait, in order, rather than
        // being lost.
        if (!web_view_) {
            pending_scripts_.push_back(to_wide(script));
            return {};
        }
        return execute(to_wide(script));
    }

    Outcome load_fallback_page() override {
        fallback_shown_ = true;
        if (!web_view_) return {};  // shown once the web view exists
        const auto page = resources::fallback_page_html();
        const std::wstring html =
            to_wide(std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
        const HRESULT result = web_view_->NavigateToString(html.c_str());
        if (FAILED(result)) return fail("the fallback page could not be shown: " + hresult_text(result));
        return {};
    }

    Outcome load_reader_page() override {
        fallback_shown_ = false;
        if (!web_view_) return {};  // loaded once the web view exists
        const HRESULT result = web_view_->Navigate(reader_url_.c_str());
        if (FAILED(result)) return fail("the reader page could not be loaded: " + hresult_text(result));
        return {};
    }

    bool showing_fallback_page() const override { return fallback_shown_; }

private:
    bool on_close_request() {
        WindowEvent event(WindowEventKind::close_requested);
        if (hooks_.events) hooks_.events(*this, event);
        return event.close_vetoed();
    }

    void report_failure(std::string message) {
        if (hooks_.failed) hooks_.failed(Error{std::move(message)});
    }

    void fit(RECT client) {
        if (controller_) controller_->put_Bounds(client);
    }

    void on_environment(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || environment == nullptr) {
            report_failure("the WebView2 environment could not start: " + hresult_text(result));
            return;
        }
        environment_ = ComRef<ICoreWebView2Environment>::share(environment);
        if (frame_->handle() == nullptr) return;  // the window went meanwhile
        auto created = ControllerCompleted::make(
            [this, alive = std::weak_ptr<bool>(alive_)](HRESULT done, ICoreWebView2Controller* controller) {
                if (alive.expired()) return S_OK;
                on_controller(done, controller);
                return S_OK;
            });
        const HRESULT started = environment_->CreateCoreWebView2Controller(frame_->handle(), created.get());
        if (FAILED(started)) report_failure("the web view could not be created: " + hresult_text(started));
    }

    void on_controller(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || controller == nullptr) {
            report_failure("the web view could not be created: " + hresult_text(result));
            return;
        }
        controller_ = ComRef<ICoreWebView2Controller>::share(controller);
        ComRef<ICoreWebView2> web_view;
        if (FAILED(controller_->get_CoreWebView2(web_view.put())) || !web_view) {
            report_failure("the web view could not be created: no CoreWebView2");
            return;
        }
        configure(web_view.get());
        RECT client{};
        GetClientRect(frame_->handle(), &client);
        fit(client);
        web_view_ = web_view;

        // The page starts loading now, shown or hidden; then what waited.
        if (fallback_shown_) {
            (void)load_fallback_page();
        } else {
            (void)load_reader_page();
        }
        for (auto& script : std::exchange(pending_scripts_, {})) (void)execute(script);
    }

    void configure(ICoreWebView2* web_view) {
        ComRef<ICoreWebView2Settings> settings;
        if (SUCCEEDED(web_view->get_Settings(settings.put())) && settings) {
            // The page gets no channel to native code; zoom keys are off.
            settings->put_IsWebMessageEnabled(FALSE);
            settings->put_AreHostObjectsAllowed(FALSE);
            settings->put_IsZoomControlEnabled(FALSE);
        }

        auto navigated = NavigationCompleted::make(
            [this, alive = std::weak_ptr<bool>(alive_)](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                if (!alive.expired()) on_navigation_completed(args);
                return S_OK;
            });
        web_view->add_NavigationCompleted(navigated.get(), &navigation_token_);

        web_view->AddWebResourceRequestedFilter(local_origin_filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        auto requested = ResourceRequested::make(
            [this, alive = std::weak_ptr<bool>(alive_)](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                if (!alive.expired()) serve_local_content(args);
                return S_OK;
            });
        web_view->add_WebResourceRequested(requested.get(), &resource_token_);
    }

    Outcome execute(const std::wstring& script) {
        // The result and any exception stay in the page.
        auto ignored = ScriptCompleted::make([](HRESULT, LPCWSTR) { return S_OK; });
        const HRESULT result = web_view_->ExecuteScript(script.c_str(), ignored.get());
        if (FAILED(result)) return fail("the script could not be run: " + hresult_text(result));
        return {};
    }

    void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = TRUE;
        if (args == nullptr || FAILED(args->get_IsSuccess(&success)) || success) return;
        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        args->get_WebErrorStatus(&status);
        // A load replaced by another one is not a failure to reach the page.
        if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return;
        if (fallback_shown_) return;
        WindowEvent event(WindowEventKind::page_load_failed);
        if (hooks_.events) hooks_.events(*this, event);
    }

    void serve_local_content(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComRef<ICoreWebView2WebResourceRequest> request;
        LPWSTR uri = nullptr;
        if (args == nullptr || FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri)) ||
            uri == nullptr)
            return;
        std::string address = to_utf8(uri);
        CoTaskMemFree(uri);
        std::string_view path(address);
        path.remove_prefix(std::min(path.size(), local_origin.size()));
        if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);

        const auto entry = find_local_content(content_table, path.empty() ? std::string_view("/") : path);
        if (!entry || !environment_) return;
        const auto page = resources::fallback_page_html();
        ComRef<IStream> stream =
            ComRef<IStream>::adopt(SHCreateMemStream(page.data(), static_cast<UINT>(page.size())));
        if (!stream) return;
        const std::wstring headers = L"Content-Type: " + to_wide(entry->mime_type);
        ComRef<ICoreWebView2WebResourceResponse> response;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                                              response.put())))
            args->put_Response(response.get());
    }

    std::string label_;
    std::wstring reader_url_;
    std::wstring browser_arguments_;
    ReaderWindowHooks hooks_;
    std::shared_ptr<bool> alive_;  // callbacks outliving the window find it expired
    std::unique_ptr<ReaderFrame> frame_;
    ComRef<ICoreWebView2Environment> environment_;
    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2> web_view_;  // set once the web view is ready
    EventRegistrationToken navigation_token_{};
    EventRegistrationToken resource_token_{};
    std::deque<std::wstring> pending_scripts_;
    bool fallback_shown_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Window>, Error> create_reader_window(const WindowDefinition& definition,
                                                                   ReaderWindowHooks hooks) {
    auto window = std::make_unique<WebView2ReaderWindow>(definition, std::move(hooks));
    if (auto opened = window->open(definition); !opened) return std::unexpected(opened.error());
    return window;
}

}  // namespace quorvel::win
