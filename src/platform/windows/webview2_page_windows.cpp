#include "platform/windows/webview2_page_windows.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "app/page_windows.h"
#include "platform/windows/default_browser.h"
#include "platform/windows/dpi_awareness.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/webview2_navigation_guard.h"
#include "platform/windows/webview2_page_settings.h"
#include "platform/windows/wide_string.h"

namespace quorvel::win {
namespace {

constexpr wchar_t class_name[] = L"QuorvelReadPageWindow";
constexpr WORD app_icon_id = 32512;
constexpr int default_width = 480;   // logical pixels, when the page names no size
constexpr int default_height = 640;

using NewWindowRequested =
    ComHandler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
               ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using WindowCloseRequested =
    ComHandler<ICoreWebView2WindowCloseRequestedEventHandler, IID_ICoreWebView2WindowCloseRequestedEventHandler,
               ICoreWebView2*, IUnknown*>;
using ControllerCompleted = ComHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                       IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                       ICoreWebView2Controller*>;

std::wstring take_string(LPWSTR text) {
    std::wstring value = text != nullptr ? text : L"";
    CoTaskMemFree(text);
    return value;
}

UniqueIcon load_app_icon(int metric, int fallback) {
    const int value = GetSystemMetrics(metric);
    const int size = value > 0 ? value : fallback;
    return UniqueIcon(static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(app_icon_id),
                                                    IMAGE_ICON, size, size, LR_DEFAULTCOLOR)));
}

}  // namespace

// One pop-up: a top-level frame whose client area is its web view.
class PageWindow {
public:
    PageWindow(const std::wstring& title, SIZE logical_size) {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &PageWindow::procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        window_class.lpszClassName = class_name;
        RegisterClassExW(&window_class);  // fails harmlessly when already registered
        constexpr DWORD style = WS_OVERLAPPEDWINDOW;
        const UINT dpi = window_dpi(nullptr);
        const SIZE outer = outer_size_for_dpi(
            SIZE{scale_for_dpi(logical_size.cx, dpi), scale_for_dpi(logical_size.cy, dpi)}, style, 0, dpi);
        window_.reset(CreateWindowExW(0, class_name, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, outer.cx,
                                      outer.cy, nullptr, nullptr, GetModuleHandleW(nullptr), this));
        big_icon_ = load_app_icon(SM_CXICON, 32);
        small_icon_ = load_app_icon(SM_CXSMICON, 16);
        if (window_) {
            if (big_icon_) SendMessageW(window_.get(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_.get()));
            if (small_icon_)
                SendMessageW(window_.get(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_.get()));
        }
    }
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;
    ~PageWindow() { close(); }

    HWND handle() const { return window_.get(); }
    bool closed() const { return !window_; }

    void attach(ComRef<ICoreWebView2Controller> controller, ComRef<ICoreWebView2> web_view) {
        controller_ = std::move(controller);
        web_view_ = std::move(web_view);
        fit();
        auto close_requested = WindowCloseRequested::make([this](ICoreWebView2*, IUnknown*) {
            // Out of the web view's event: the window and web view go.
            PostMessageW(window_.get(), WM_CLOSE, 0, 0);
            return S_OK;
        });
        web_view_->add_WindowCloseRequested(close_requested.get(), &close_token_);
        downloads_.attach(web_view_.get());
    }

    void show() {
        if (window_) ShowWindow(window_.get(), SW_SHOWNORMAL);
    }

    ICoreWebView2* web_view() const { return web_view_.get(); }

    // Lets go of the web view and the frame.
    void close() {
        if (web_view_) web_view_->remove_WindowCloseRequested(close_token_);
        downloads_.detach();
        web_view_.reset();
        if (controller_) controller_->Close();
        controller_.reset();
        if (window_) {
            SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
            window_.reset();
        }
    }

    std::function<void()> on_closed;  // the page or the user closed it

private:
    void fit() {
        if (!controller_ || !window_) return;
        RECT client{};
        GetClientRect(window_.get(), &client);
        controller_->put_Bounds(client);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<PageWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
        switch (message) {
        case WM_SIZE:
            self->fit();
            return 0;
        case WM_MOVE:
            if (self->controller_) self->controller_->NotifyParentWindowPositionChanged();
            return 0;
        case WM_SETFOCUS:
            if (self->controller_) self->controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_CLOSE:
            // Not DefWindowProc's destroy: the owner lets go of everything.
            if (self->on_closed) self->on_closed();
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    UniqueIcon big_icon_;  // outlive the window that shows them
    UniqueIcon small_icon_;
    UniqueWindow window_;
    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2> web_view_;
    EventRegistrationToken close_token_{};
    DownloadHandOver downloads_;
};

PageWindows::PageWindows(std::wstring title) : title_(std::move(title)), alive_(std::make_shared<bool>(true)) {}

PageWindows::~PageWindows() {
    alive_.reset();
    for (auto& [web_view, token] : std::exchange(served_, {})) web_view->remove_NewWindowRequested(token);
    windows_.clear();
}

void PageWindows::serve(ICoreWebView2* web_view, ICoreWebView2Environment* environment) {
    if (web_view == nullptr || served_.contains(web_view)) return;
    auto shared_environment = ComRef<ICoreWebView2Environment>::share(environment);
    auto requested = NewWindowRequested::make(
        [this, alive = std::weak_ptr<bool>(alive_), shared_environment](ICoreWebView2*,
                                                                       ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (!alive.expired() && args != nullptr) on_new_window(args, shared_environment);
            return S_OK;
        });
    EventRegistrationToken token{};
    if (SUCCEEDED(web_view->add_NewWindowRequested(requested.get(), &token))) served_.emplace(web_view, token);
}

void PageWindows::stop_serving(ICoreWebView2* web_view) {
    const auto found = served_.find(web_view);
    if (found == served_.end()) return;
    web_view->remove_NewWindowRequested(found->second);
    served_.erase(found);
}

void PageWindows::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args,
                                ComRef<ICoreWebView2Environment> environment) {
    LPWSTR uri = nullptr;
    const std::wstring address = SUCCEEDED(args->get_Uri(&uri)) ? take_string(uri) : std::wstring();
    BOOL user_initiated = FALSE;
    args->get_IsUserInitiated(&user_initiated);
    std::wstring name;
    if (auto named = ComRef<ICoreWebView2NewWindowRequestedEventArgs>::share(args)
                         .query<ICoreWebView2NewWindowRequestedEventArgs2>(IID_ICoreWebView2NewWindowRequestedEventArgs2)) {
        LPWSTR text = nullptr;
        if (SUCCEEDED(named->get_Name(&text))) name = take_string(text);
    }
    bool asks_for_place_or_size = false;
    ComRef<ICoreWebView2WindowFeatures> features;
    if (SUCCEEDED(args->get_WindowFeatures(features.put())) && features) {
        BOOL has_position = FALSE, has_size = FALSE;
        features->get_HasPosition(&has_position);
        features->get_HasSize(&has_size);
        asks_for_place_or_size = has_position || has_size;
    }

    const auto origin = new_window_origin(user_initiated, to_utf8(name), asks_for_place_or_size);
    switch (decide_new_window(origin, to_utf8(address))) {
    case NewWindowAction::hand_to_desktop:
        args->put_Handled(TRUE);
        (void)open_in_default_browser(address);
        return;
    case NewWindowAction::refuse:
        args->put_Handled(TRUE);  // nothing opens
        return;
    case NewWindowAction::open_page_window:
        open_page_window(args, std::move(environment));
        return;
    }
}

void PageWindows::open_page_window(ICoreWebView2NewWindowRequestedEventArgs* args,
                                   ComRef<ICoreWebView2Environment> environment) {
    SIZE size{default_width, default_height};
    ComRef<ICoreWebView2WindowFeatures> features;
    if (SUCCEEDED(args->get_WindowFeatures(features.put())) && features) {
        BOOL has_size = FALSE;
        UINT32 width = 0, height = 0;
        if (SUCCEEDED(features->get_HasSize(&has_size)) && has_size && SUCCEEDED(features->get_Width(&width)) &&
            SUCCEEDED(features->get_Height(&height)) && width > 0 && height > 0)
            size = SIZE{static_cast<LONG>(width), static_cast<LONG>(height)};
    }
    // Closed pop-ups are let go of here, out of their own messages.
    std::erase_if(windows_, [](const auto& window) { return window->closed(); });

    auto window = std::make_unique<PageWindow>(title_, size);
    args->put_Handled(TRUE);  // with no new window set, nothing opens
    if (!environment || window->handle() == nullptr) return;
    ComRef<ICoreWebView2Deferral> deferral;
    if (FAILED(args->GetDeferral(deferral.put())) || !deferral) return;
    auto held_args = ComRef<ICoreWebView2NewWindowRequestedEventArgs>::share(args);
    PageWindow* made = window.get();
    made->on_closed = [this, made] {
        if (made->web_view() != nullptr) stop_serving(made->web_view());
        made->close();
    };
    windows_.push_back(std::move(window));

    auto created = ControllerCompleted::make(
        [this, alive = std::weak_ptr<bool>(alive_), made, held_args, deferral, environment](
            HRESULT result, ICoreWebView2Controller* controller) {
            if (alive.expired() || made->closed()) {
                deferral->Complete();
                return S_OK;
            }
            ComRef<ICoreWebView2> web_view;
            if (SUCCEEDED(result) && controller != nullptr &&
                SUCCEEDED(controller->get_CoreWebView2(web_view.put())) && web_view) {
                // Settings before the web view is handed over; the page it
                // opens is loaded by the runtime, not by us.
                apply_page_settings(web_view.get());
                made->attach(ComRef<ICoreWebView2Controller>::share(controller), web_view);
                serve(web_view.get(), environment.get());
                held_args->put_NewWindow(web_view.get());
                made->show();
            } else {
                made->close();
            }
            deferral->Complete();
            return S_OK;
        });
    if (FAILED(environment->CreateCoreWebView2Controller(made->handle(), created.get()))) {
        made->close();
        deferral->Complete();
    }
}

}  // namespace quorvel::win
