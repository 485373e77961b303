// The Reader window: a top-level frame with a Microsoft Edge WebView2 web
// view filling its client area.
#include <windows.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/embedded_resources.h"
#include "app/local_content.h"
#include "app/reader_page_retry.h"
#include "platform/windows/com_object.h"
#include "platform/windows/executable_path.h"
#include "platform/windows/local_app_data_folder.h"
#include "platform/windows/network_change_watcher.h"
#include "platform/windows/reader_frame.h"
#include "platform/windows/reader_window_factory.h"
#include "platform/windows/unresponsive_page_watch.h"
#include "platform/windows/webview2_environment_options.h"
#include "platform/windows/webview2_loader.h"
#include "platform/windows/webview2_navigation_guard.h"
#include "platform/windows/webview2_page_settings.h"
#include "platform/windows/webview2_page_windows.h"
#include "platform/windows/webview2_runtime_refresh.h"
#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_retry_timer.h"

namespace quorvel::win {
namespace {

using namespace std::chrono_literals;

// The program's own origin: the web view never reaches the network for it,
// requests are answered from the built-in content table.
constexpr wchar_t local_origin_filter[] = L"https://quorvel.localhost/*";
constexpr std::wstring_view local_origin = L"https://quorvel.localhost";
constexpr std::array<LocalContentEntry, 1> content_table{{{"/index.html", "text/html; charset=utf-8"}}};

using EnvironmentCompleted = ComHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                        ICoreWebView2Environment*>;
using ControllerCompleted = ComHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                       IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                       ICoreWebView2Controller*>;
using NavigationCompleted =
    ComHandler<ICoreWebView2NavigationCompletedEventHandler, IID_ICoreWebView2NavigationCompletedEventHandler,
               ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using ResourceRequested =
    ComHandler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler,
               ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using ProcessFailed = ComHandler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                                 ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using BrowserProcessExited =
    ComHandler<ICoreWebView2BrowserProcessExitedEventHandler, IID_ICoreWebView2BrowserProcessExitedEventHandler,
               ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*>;
using ScriptCompleted =
    ComHandler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT,
               LPCWSTR>;

std::string hresult_text(HRESULT result) { return system_message(static_cast<std::uint32_t>(result)); }

// The profile folder is still held: the browser processes of a copy that
// has just ended (the restart after an update) let go of it only a moment
// later. Creating the environment or the controller then fails with these.
bool profile_in_use(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_BUSY) || result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
}

// How long start-up waits for such a folder, and how the tries are spaced.
constexpr auto profile_wait = 10s;
constexpr std::chrono::milliseconds first_profile_retry = 100ms;
constexpr std::chrono::milliseconds longest_profile_retry = 1600ms;
// How long an ending program waits for its browser process to exit.
constexpr std::chrono::milliseconds browser_exit_wait = 5s;

// The frame's timers.
constexpr UINT_PTR profile_retry_timer = 1;
constexpr UINT_PTR browser_exit_timer = 2;
constexpr UINT_PTR runtime_update_timer = 3;

// The request path of an address on the local origin, without query or
// fragment.
std::string local_request_path(std::wstring_view address) {
    address.remove_prefix(std::min(address.size(), local_origin.size()));
    if (const auto end = address.find_first_of(L"?#"); end != std::wstring_view::npos) address = address.substr(0, end);
    return address.empty() ? std::string("/") : to_utf8(address);
}

class WebView2ReaderWindow final : public ReaderWindow {
public:
    WebView2ReaderWindow(const BuiltInConfig& config, ReaderWindowHooks hooks, WebView2Loader loader,
                         std::wstring user_data_folder)
        : label_(config.window.label),
          reader_url_(to_wide(config.window.url.text)),
          fallback_url_(std::wstring(local_origin) + L"/"),
          browser_arguments_(to_wide(config.window.browser_arguments)),
          user_data_folder_(std::move(user_data_folder)),
          hooks_(std::move(hooks)),
          loader_(std::move(loader)),
          alive_(std::make_shared<bool>(true)),
          retry_(*this, retry_timer_, config.window.page_retry),
          page_windows_(to_wide(config.window.title)),
          navigation_guard_(config.window.url.text, to_utf8(local_origin)),
          runtime_refresh_(config.window.runtime_update_idle, [this] { check_runtime_update_later(); }) {}

    ~WebView2ReaderWindow() override {
        stop_waiting_for_browser_exit();
        close_web_view();
    }

    Outcome open(const WindowDefinition& definition) {
        auto frame = ReaderFrame::create(definition, FrameEvents{
                                                         .close_requested = [this] { return on_close_request(); },
                                                         .resized = [this](RECT client) { fit(client); },
                                                         .moved = [this] { on_moved(); },
                                                         .focused = [this] { move_focus_inside(); },
                                                         .timer = [this](UINT_PTR id) { on_timer(id); },
                                                         .session_ending = [this] { close_web_view(); },
                                                         .asked_to_end = [this] { if (hooks_.asked_to_end) hooks_.asked_to_end(); },
                                                     });
        if (!frame) return std::unexpected(frame.error());
        frame_ = *std::move(frame);
        watch_network();
        return start_web_view();
    }

    std::string_view label() const override { return label_; }

    Outcome show() override {
        runtime_refresh_.action();
        // A web view lost with its browser process and not made again
        // gets another try whenever the user asks for the window.
        if (!web_view_ && !starting_ && !ended_) (void)start_web_view();
        return frame_->show();
    }
    Outcome unminimize() override { return frame_->unminimize(); }
    Outcome focus() override { return frame_->focus(); }
    Outcome hide() override {
        runtime_refresh_.action();
        return frame_->hide();
    }
    bool is_visible() const override { return frame_->is_visible(); }

    Outcome evaluate_script(std::string_view script) override {
        runtime_refresh_.action();
        // Until the web view exists scripts wait, in order, rather than
        // being lost.
        if (!web_view_ || browser_lost_) {
            pending_scripts_.push_back(to_wide(script));
            return {};
        }
        return execute(to_wide(script));
    }

    Outcome load_fallback_page() override {
        fallback_shown_ = true;
        return navigate(fallback_url_);
    }

    Outcome load_reader_page() override {
        // The fallback page counts as shown until the reader page has loaded.
        return navigate(reader_url_);
    }

    bool showing_fallback_page() const override { return fallback_shown_; }
    ReaderPageRetry* page_retry() override { return &retry_; }

    void close_web_view(std::function<void()> closed) override {
        ended_ = true;
        refreshing_ = false;  // the end wins over a new runtime on its way
        frame_->kill_timer(profile_retry_timer);
        frame_->kill_timer(runtime_update_timer);
        close_and_wait_for_browser_exit(std::move(closed));
    }

private:
    // Closes the web view and calls `closed` once its browser process has
    // exited (a few seconds at most).
    void close_and_wait_for_browser_exit(std::function<void()> closed) {
        stop_waiting_for_browser_exit();
        browser_exit_closed_ = std::move(closed);
        // The handler goes on before the web view is closed, so that the exit
        // cannot come unseen in between; the environment is kept until then.
        if (auto environment = environment_.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
            auto exited = BrowserProcessExited::make(
                [this, alive = std::weak_ptr<bool>(alive_)](ICoreWebView2Environment*,
                                                            ICoreWebView2BrowserProcessExitedEventArgs*) {
                    if (!alive.expired()) browser_process_gone();
                    return S_OK;
                });
            if (SUCCEEDED(environment->add_BrowserProcessExited(exited.get(), &browser_exit_token_)))
                exit_environment_ = environment;
        }
        close_web_view();
        if (!exit_environment_ || !frame_->set_timer(browser_exit_timer, browser_exit_wait)) browser_process_gone();
    }

    void report(WindowEventKind kind) {
        WindowEvent event(kind);
        if (hooks_.events) hooks_.events(*this, event);
    }

    void watch_network() {
        network_ = std::make_unique<NetworkChangeWatcher>([this] { report(WindowEventKind::network_changed); });
    }

    // A failed try of the reader page shows the runtime's error page in
    // place of the fallback page, which then has to be loaded again.
    void on_reader_load_ended(bool success) {
        if (!reader_load_) return;
        if (success) {
            fallback_shown_ = false;
            report(WindowEventKind::page_loaded);
        } else {
            fallback_shown_ = false;
        }
    }

    bool on_close_request() {
        WindowEvent event(WindowEventKind::close_requested);
        if (hooks_.events) hooks_.events(*this, event);
        return event.close_vetoed();
    }

    void fit(RECT client) {
        if (controller_) controller_->put_Bounds(client);
    }

    void on_moved() {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }

    // Keyboard focus goes on into the page, so typing reaches it.
    void move_focus_inside() {
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    // Before the first web view exists, a failure ends start-up; later (a
    // web view made again after its browser process went) it only leaves
    // the next show to try again.
    void report_failure(std::string message) {
        starting_ = false;
        if (!started_ && hooks_.failed) hooks_.failed(Error{std::move(message)});
    }

    // Before the first web view exists, a profile folder still in use is
    // waited for with growing pauses, for a while; true when another try
    // is on its way.
    bool retry_while_profile_in_use(HRESULT result) {
        if (started_ || ended_ || !profile_in_use(result)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (!profile_busy_since_) profile_busy_since_ = now;
        if (now - *profile_busy_since_ >= profile_wait) return false;
        environment_.reset();
        if (!frame_->set_timer(profile_retry_timer, next_profile_retry_)) return false;
        next_profile_retry_ = std::min(next_profile_retry_ * 2, longest_profile_retry);
        starting_ = true;  // show() must not start another meanwhile
        return true;
    }

    void on_timer(UINT_PTR id) {
        if (id == browser_exit_timer) {
            browser_process_gone();  // waited long enough
        } else if (id == runtime_update_timer) {
            check_runtime_update();
        } else if (id == profile_retry_timer && !ended_) {
            if (auto started = start_web_view(); !started) report_failure(started.error().message);
        }
    }

    void browser_process_gone() {
        stop_waiting_for_browser_exit();
        if (auto closed = std::exchange(browser_exit_closed_, nullptr)) closed();
    }

    void stop_waiting_for_browser_exit() {
        if (frame_) frame_->kill_timer(browser_exit_timer);
        if (exit_environment_) exit_environment_->remove_BrowserProcessExited(browser_exit_token_);
        exit_environment_.reset();
    }

    Outcome start_web_view() {
        starting_ = true;
        auto options = make_environment_options(browser_arguments_, QUORVEL_WEBVIEW2_TARGET_VERSION);
        auto created = EnvironmentCompleted::make(
            [this, alive = std::weak_ptr<bool>(alive_)](HRESULT result, ICoreWebView2Environment* environment) {
                if (!alive.expired()) on_environment(result, environment);
                return S_OK;
            });
        const HRESULT started = loader_.create_environment(user_data_folder_.c_str(), options.get(), created.get());
        if (FAILED(started)) {
            starting_ = false;
            if (retry_while_profile_in_use(started)) return {};
            return fail("the WebView2 environment could not start: " + hresult_text(started));
        }
        return {};
    }

    void on_environment(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || environment == nullptr) {
            if (retry_while_profile_in_use(result)) return;
            report_failure("the WebView2 environment could not start: " + hresult_text(result));
            return;
        }
        environment_ = ComRef<ICoreWebView2Environment>::share(environment);
        runtime_refresh_.follow(environment_.get());
        if (frame_->handle() == nullptr) return;  // the window went meanwhile
        auto created = ControllerCompleted::make(
            [this, alive = std::weak_ptr<bool>(alive_)](HRESULT done, ICoreWebView2Controller* controller) {
                if (!alive.expired()) on_controller(done, controller);
                return S_OK;
            });
        const HRESULT started = environment_->CreateCoreWebView2Controller(frame_->handle(), created.get());
        if (FAILED(started) && !retry_while_profile_in_use(started))
            report_failure("the web view could not be created: " + hresult_text(started));
    }

    void on_controller(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || controller == nullptr) {
            if (retry_while_profile_in_use(result)) return;
            report_failure("the web view could not be created: " + hresult_text(result));
            return;
        }
        controller_ = ComRef<ICoreWebView2Controller>::share(controller);
        ComRef<ICoreWebView2> web_view;
        if (FAILED(controller_->get_CoreWebView2(web_view.put())) || !web_view) {
            report_failure("the web view could not be created: it has no CoreWebView2");
            return;
        }
        configure(web_view.get());
        RECT client{};
        GetClientRect(frame_->handle(), &client);
        fit(client);
        web_view_ = web_view;
        started_ = true;
        starting_ = false;

        // The page starts loading now, shown or hidden; then what waited.
        (void)navigate(fallback_shown_ ? fallback_url_ : reader_url_);
        for (auto& script : std::exchange(pending_scripts_, {})) (void)execute(script);
        if (GetFocus() == frame_->handle()) move_focus_inside();
    }

    void configure(ICoreWebView2* web_view) {
        // The page gets no channel to native code and no developer tools.
        apply_page_settings(web_view);
        page_windows_.serve(web_view, environment_.get());
        navigation_guard_.guard(web_view);
        const auto alive = std::weak_ptr<bool>(alive_);
        auto navigated = NavigationCompleted::make(
            [this, alive](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                if (!alive.expired()) on_navigation_completed(args);
                return S_OK;
            });
        web_view->add_NavigationCompleted(navigated.get(), &navigation_token_);

        web_view->AddWebResourceRequestedFilter(local_origin_filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        auto requested = ResourceRequested::make(
            [this, alive](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                if (!alive.expired()) serve_local_content(args);
                return S_OK;
            });
        web_view->add_WebResourceRequested(requested.get(), &resource_token_);

        auto failed = ProcessFailed::make([this, alive](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            if (!alive.expired()) on_process_failed(args);
            return S_OK;
        });
        web_view->add_ProcessFailed(failed.get(), &process_token_);
    }

    Outcome navigate(const std::wstring& address) {
        if (!web_view_ || browser_lost_) return {};  // loaded once the web view exists
        ++loads_started_;
        reader_load_ = address == reader_url_;
        const HRESULT result = navigation_guard_.navigate(address);
        if (FAILED(result)) return fail("the page could not be loaded: " + hresult_text(result));
        return {};
    }

    Outcome execute(const std::wstring& script) {
        // Dropped, as on a page without the bridge, unless the document is
        // the reader page's: another site may define the bridge object too.
        if (!shows_reader_origin(web_view_.get(), to_utf8(reader_url_))) return {};
        // The result and any exception stay in the page.
        auto ignored = ScriptCompleted::make([](HRESULT, LPCWSTR) { return S_OK; });
        const HRESULT result = web_view_->ExecuteScript(script.c_str(), ignored.get());
        if (FAILED(result)) return fail("the script could not be run: " + hresult_text(result));
        return {};
    }

    void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = TRUE;
        if (args != nullptr && SUCCEEDED(args->get_IsSuccess(&success)) && !success) {
            COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            args->get_WebErrorStatus(&status);
            // A load replaced by another one is not a failure to reach the page.
            if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return;
            on_reader_load_ended(false);
            const auto loads_before = loads_started_;
            WindowEvent event(WindowEventKind::page_load_failed);
            if (hooks_.events) hooks_.events(*this, event);
            if (loads_started_ != loads_before) return;  // the fallback page's load ends it
        } else {
            on_reader_load_ended(true);
        }
        unresponsive_.forget();
        if (hooks_.load_ended) hooks_.load_ended();
    }

    void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
        if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) return;
        switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // The web view is dead with its browser process. A new one is
            // made from the main thread's queue, outside the runtime's own
            // event; until then scripts wait.
            if (browser_lost_ || ended_) break;
            browser_lost_ = true;
            if (hooks_.post) {
                hooks_.post([this, alive = std::weak_ptr<bool>(alive_)] {
                    if (!alive.expired()) replace_lost_web_view();
                });
            }
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            // The page is gone; the web view itself lives on.
            unresponsive_.forget();
            if (web_view_) (void)navigation_guard_.reload();
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            // Maybe only a busy system: the page (and the reading) is given
            // time before it is loaded again.
            if (web_view_ && unresponsive_.report(std::chrono::steady_clock::now())) (void)navigation_guard_.reload();
            break;
        default:
            break;  // other helper processes come back by themselves
        }
    }

    // A newer runtime waits: asked again and again until the moment comes.
    void check_runtime_update_later() {
        if (!ended_) (void)frame_->set_timer(runtime_update_timer, runtime_refresh_.check_interval());
    }

    void check_runtime_update() {
        if (ended_ || !runtime_refresh_.waiting()) return;
        if (!web_view_ || browser_lost_ || starting_ || !runtime_refresh_.due(frame_->is_visible(), web_view_.get()))
            return check_runtime_update_later();
        take_new_runtime();
    }

    // The new runtime serves only a new environment, made once the old
    // browser process has let go of the profile folder; the page then loads
    // as at a start, and scripts sent meanwhile wait for it.
    void take_new_runtime() {
        runtime_refresh_.taken();
        refreshing_ = true;
        starting_ = true;  // show() must not start one meanwhile
        close_and_wait_for_browser_exit([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.expired() || !hooks_.post) return;
            // Out of the runtime's event.
            hooks_.post([this, alive] {
                if (alive.expired() || !refreshing_ || ended_) return;
                refreshing_ = false;
                fallback_shown_ = false;
                if (auto started = start_web_view(); !started) report_failure(started.error().message);
            });
        });
    }

    // A new web view in place of the one lost with its browser process; it
    // loads the page again.
    void replace_lost_web_view() {
        close_web_view();
        if (!ended_) (void)start_web_view();
    }

    void close_web_view() {
        browser_lost_ = false;
        unresponsive_.forget();
        navigation_guard_.stop();
        if (web_view_) {
            page_windows_.stop_serving(web_view_.get());
            web_view_->remove_NavigationCompleted(navigation_token_);
            web_view_->remove_WebResourceRequested(resource_token_);
            web_view_->remove_ProcessFailed(process_token_);
        }
        web_view_.reset();
        if (controller_) controller_->Close();
        controller_.reset();
        runtime_refresh_.stop_following();
        environment_.reset();
    }

    void serve_local_content(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComRef<ICoreWebView2WebResourceRequest> request;
        LPWSTR uri = nullptr;
        if (args == nullptr || FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri)) ||
            uri == nullptr)
            return;
        const std::string path = local_request_path(uri);
        CoTaskMemFree(uri);

        if (!environment_) return;
        const auto entry = find_local_content(content_table, path);
        // Only the fallback page, shown by the program, is its own use of
        // the content; the page's requests are answered here too (the host
        // name would reach this machine's loopback), and get nothing.
        if (!entry || !fallback_shown_) {
            ComRef<ICoreWebView2WebResourceResponse> refused;
            if (SUCCEEDED(environment_->CreateWebResourceResponse(nullptr, 403, L"Forbidden", L"", refused.put())))
                args->put_Response(refused.get());
            return;
        }
        const auto page = resources::fallback_page_html();
        auto stream = ComRef<IStream>::adopt(SHCreateMemStream(page.data(), static_cast<UINT>(page.size())));
        if (!stream) return;
        const std::wstring headers = L"Content-Type: " + to_wide(entry->mime_type);
        ComRef<ICoreWebView2WebResourceResponse> response;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                                              response.put())))
            args->put_Response(response.get());
    }

    std::string label_;
    std::wstring reader_url_;
    std::wstring fallback_url_;
    std::wstring browser_arguments_;
    std::wstring user_data_folder_;
    ReaderWindowHooks hooks_;
    WebView2Loader loader_;
    std::shared_ptr<bool> alive_;  // callbacks outliving the window find it expired
    std::unique_ptr<ReaderFrame> frame_;
    ComRef<ICoreWebView2Environment> environment_;
    // Held from closing for good until the browser process has exited.
    ComRef<ICoreWebView2Environment5> exit_environment_;
    EventRegistrationToken browser_exit_token_{};
    std::function<void()> browser_exit_closed_;
    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2> web_view_;  // set once the web view is ready
    EventRegistrationToken navigation_token_{};
    EventRegistrationToken resource_token_{};
    EventRegistrationToken process_token_{};
    std::deque<std::wstring> pending_scripts_;
    bool fallback_shown_ = false;
    unsigned loads_started_ = 0;
    bool starting_ = false;  // an environment or controller is on its way
    bool started_ = false;   // the first web view was made
    bool ended_ = false;     // closed for good
    bool browser_lost_ = false;  // its browser process went; a new one is queued
    bool refreshing_ = false;    // closed for a newer runtime; a new one comes once it has gone
    std::optional<std::chrono::steady_clock::time_point> profile_busy_since_;
    std::chrono::milliseconds next_profile_retry_ = first_profile_retry;
    UnresponsivePageWatch unresponsive_;
    bool reader_load_ = true;  // the last load asked for is the reader page's
    WinRetryTimer retry_timer_;
    ReaderPageRetry retry_;  // after the timer, which it uses
    PageWindows page_windows_;
    ReaderNavigationGuard navigation_guard_;
    WebView2RuntimeRefresh runtime_refresh_;  // after the frame it sets its timer on
    std::unique_ptr<NetworkChangeWatcher> network_;
};

}  // namespace

std::expected<std::unique_ptr<ReaderWindow>, Error> create_reader_window(const BuiltInConfig& config,
                                                                         ReaderWindowHooks hooks) {
    const auto executable = running_executable_path();
    if (!executable) return std::unexpected(executable.error());
    auto loader = WebView2Loader::load(executable->parent_path());
    if (!loader) return std::unexpected(loader.error());
    auto profile = local_app_data_folder(config.identity.identifier);
    if (!profile) return std::unexpected(Error{"no folder for the web view's profile: " + profile.error().message});
    auto window = std::make_unique<WebView2ReaderWindow>(config, std::move(hooks), *std::move(loader),
                                                         profile->wstring());
    if (auto opened = window->open(config.window); !opened) return std::unexpected(opened.error());
    return window;
}

}  // namespace quorvel::win
