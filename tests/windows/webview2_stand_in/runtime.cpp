// The stand-in's entry point, its record and its control window.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <mutex>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <fstream>

#include "platform/windows/com_object.h"
#include "platform/windows/wide_string.h"
#include "stand_in.h"

using quorvel::win::ComRef;

namespace stand_in {
namespace {

constexpr UINT run_tasks_message = WM_APP + 2;

struct Runtime {
    std::mutex record_mutex;
    std::FILE* record_file = nullptr;
    std::deque<std::function<void()>> tasks;
    std::map<UINT_PTR, std::function<void()>> timed_tasks;
    UINT_PTR last_timer = 0;
    HWND control = nullptr;
    std::optional<std::deque<std::pair<std::string, HRESULT>>> creation_failures;  // read at first use
    int inside_process_failed = 0;
};

Runtime& runtime() {
    static Runtime instance;
    return instance;
}

// Line `index` of the file of window requests.
std::optional<NewWindowRequest> new_window_request(std::size_t index) {
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"QUORVEL_WEBVIEW2_STAND_IN_WINDOWS", path, MAX_PATH) == 0) return std::nullopt;
    std::ifstream file{std::filesystem::path(path)};
    std::string line;
    for (std::size_t i = 0; std::getline(file, line); ++i) {
        if (i != index) continue;
        std::istringstream words(line);
        int user = 1;
        std::string name, size, uri;
        if (!(words >> user >> name >> size >> uri)) return std::nullopt;
        NewWindowRequest request;
        request.user_initiated = user != 0;
        request.name = name == "-" ? L"" : quorvel::win::to_wide(name);
        if (const auto x = size.find('x'); size != "-" && x != std::string::npos) {
            request.width = static_cast<UINT32>(std::stoul(size.substr(0, x)));
            request.height = static_cast<UINT32>(std::stoul(size.substr(x + 1)));
        }
        request.uri = quorvel::win::to_wide(uri);
        return request;
    }
    return std::nullopt;
}

// Line `index` of the file of page actions.
std::optional<PageAction> page_action_line(std::size_t index) {
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"QUORVEL_WEBVIEW2_STAND_IN_PAGE_ACTIONS", path, MAX_PATH) == 0) return std::nullopt;
    std::ifstream file{std::filesystem::path(path)};
    std::string line;
    for (std::size_t i = 0; std::getline(file, line); ++i) {
        if (i != index) continue;
        std::istringstream words(line);
        std::string verb, word;
        PageAction action;
        if (!(words >> verb)) return std::nullopt;
        if (verb == "navigate") {
            int user = 0;
            if (!(words >> user)) return std::nullopt;
            action.user_initiated = user != 0;
        } else if (verb == "download") {
            action.kind = PageAction::Kind::download;
        } else if (verb == "request") {
            action.kind = PageAction::Kind::request;
        } else if (verb == "popup-download") {
            action.kind = PageAction::Kind::popup_download;
        } else {
            return std::nullopt;
        }
        while (words >> word) action.addresses.push_back(quorvel::win::to_wide(word));
        if (action.addresses.empty()) return std::nullopt;
        return action;
    }
    return std::nullopt;
}

LRESULT CALLBACK control_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == run_tasks_message) {
        auto& state = runtime();
        while (!state.tasks.empty()) {
            auto task = std::move(state.tasks.front());
            state.tasks.pop_front();
            task();
        }
        return 0;
    }
    if (message == WM_TIMER) {
        KillTimer(window, wparam);
        auto& state = runtime();
        const auto found = state.timed_tasks.find(wparam);
        if (found == state.timed_tasks.end()) return 0;
        auto task = std::move(found->second);
        state.timed_tasks.erase(found);
        task();
        return 0;
    }
    if (message == fail_process_message) {
        fail_process(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(wparam));
        return 0;
    }
    if (message == new_window_message) {
        if (auto request = new_window_request(static_cast<std::size_t>(wparam))) request_new_window(*request);
        return 0;
    }
    if (message == page_action_message) {
        if (auto action = page_action_line(static_cast<std::size_t>(wparam))) page_action(*action);
        return 0;
    }
    if (message == close_window_message) {
        close_newest_window();
        return 0;
    }
    if (message == new_version_message) {
        announce_new_browser_version();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void open_control_window() {
    auto& state = runtime();
    if (state.control != nullptr) return;
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &control_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = control_class;
    RegisterClassW(&window_class);
    // Hidden and top-level, so that another program finds it by class.
    state.control = CreateWindowExW(0, control_class, L"WebView2 stand-in", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
}

void open_record() {
    auto& state = runtime();
    std::lock_guard lock(state.record_mutex);
    if (state.record_file != nullptr) return;
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"QUORVEL_WEBVIEW2_STAND_IN_RECORD", path, MAX_PATH) == 0) return;
    state.record_file = _wfopen(path, L"ab");
}

std::wstring option(ICoreWebView2EnvironmentOptions* options, HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
    LPWSTR value = nullptr;
    if (options == nullptr || FAILED((options->*get)(&value)) || value == nullptr) return L"";
    std::wstring text = value;
    CoTaskMemFree(value);
    return text;
}

}  // namespace

void record(std::string_view event, nlohmann::json fields) {
    auto& state = runtime();
    fields["event"] = event;
    const std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(state.record_mutex);
    if (state.record_file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), state.record_file);
    std::fflush(state.record_file);
}

void post(std::function<void()> task) {
    auto& state = runtime();
    state.tasks.push_back(std::move(task));
    PostMessageW(state.control, run_tasks_message, 0, 0);
}

void post_after(UINT milliseconds, std::function<void()> task) {
    auto& state = runtime();
    const UINT_PTR id = ++state.last_timer;
    state.timed_tasks.emplace(id, std::move(task));
    SetTimer(state.control, id, milliseconds, nullptr);
}

std::optional<HRESULT> take_creation_failure(std::string_view stage) {
    auto& state = runtime();
    if (!state.creation_failures) {
        state.creation_failures.emplace();
        wchar_t text[32767] = {};
        if (GetEnvironmentVariableW(L"QUORVEL_WEBVIEW2_STAND_IN_FAIL_CREATIONS", text, 32767) > 0) {
            std::istringstream words(quorvel::win::to_utf8(text));
            std::string word;
            while (words >> word) {
                const auto equals = word.find('=');
                if (equals == std::string::npos) continue;
                const auto code = static_cast<HRESULT>(std::stoul(word.substr(equals + 1), nullptr, 16));
                state.creation_failures->emplace_back(word.substr(0, equals), code);
            }
        }
    }
    auto& failures = *state.creation_failures;
    if (failures.empty() || failures.front().first != stage) return std::nullopt;
    const HRESULT code = failures.front().second;
    failures.pop_front();
    return code;
}

InsideProcessFailed::InsideProcessFailed() { ++runtime().inside_process_failed; }
InsideProcessFailed::~InsideProcessFailed() { --runtime().inside_process_failed; }

void note_runtime_call(std::string_view call) {
    if (runtime().inside_process_failed > 0) record("inside_process_failed", {{"call", call}});
}

bool navigation_fails(std::wstring_view url) {
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"QUORVEL_WEBVIEW2_STAND_IN_FAIL", path, MAX_PATH) == 0) return false;
    std::ifstream file{std::filesystem::path(path)};
    std::string prefix;
    while (file >> prefix)
        if (url.starts_with(quorvel::win::to_wide(prefix))) return true;
    return false;
}

bool pages_play_audio() {
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"QUORVEL_WEBVIEW2_STAND_IN_AUDIO", path, MAX_PATH) == 0) return false;
    std::ifstream file{std::filesystem::path(path)};
    std::string word;
    return (file >> word) && word == "1";
}

std::string utf8(std::wstring_view text) { return quorvel::win::to_utf8(text); }
std::string utf8(LPCWSTR text) { return text != nullptr ? utf8(std::wstring_view(text)) : std::string(); }

HRESULT copy_out(std::wstring_view text, LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*value == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*value, text.data(), text.size() * sizeof(wchar_t));
    (*value)[text.size()] = L'\0';
    return S_OK;
}

}  // namespace stand_in

// What the loader passes, found by trying it: two values whose meaning is
// not published (1 and 1 in every call seen), the user data folder, the
// caller's options, and a completion handler of the loader's own that
// forwards to the caller's.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    int unknown_flag, int unknown_kind, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    using namespace stand_in;
    if (handler == nullptr) return E_POINTER;
    open_record();
    open_control_window();
    note_runtime_call("CreateCoreWebView2EnvironmentWithOptions");
    record("environment",
           {{"user_data_folder", utf8(user_data_folder)},
            {"browser_arguments", utf8(option(options, &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments))},
            {"target_version", utf8(option(options, &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion))},
            {"language", utf8(option(options, &ICoreWebView2EnvironmentOptions::get_Language))},
            {"loader_values", {unknown_flag, unknown_kind}}});
    auto completed = ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
    if (const auto failure = take_creation_failure("environment")) {
        record("creation_failed", {{"stage", "environment"}, {"result", static_cast<std::uint32_t>(*failure)}});
        post([completed, failure] { completed->Invoke(*failure, nullptr); });
        return S_OK;
    }
    auto environment = ComRef<ICoreWebView2Environment>::adopt(make_environment());
    post([environment, completed] { completed->Invoke(S_OK, environment.get()); });
    return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
