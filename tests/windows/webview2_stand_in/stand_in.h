// A stand-in for the Microsoft Edge WebView2 Runtime, for tests under Wine
// (which has none). The real WebView2Loader.dll finds it when
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names the folder holding
// EBWebView\x64\EmbeddedBrowserWebView.dll, and calls its entry point
// CreateWebViewEnvironmentWithOptionsInternal.
//
// It implements the SDK's own interfaces, draws nothing, and writes down
// what it is asked as one JSON object per line in the file named by
// QUORVEL_WEBVIEW2_STAND_IN_RECORD. It fails, on request:
//   - navigations to addresses starting with one of the words in the file
//     named by QUORVEL_WEBVIEW2_STAND_IN_FAIL (read at each navigation, so
//     a test can change its mind while the program runs);
//   - a process: post WM_APP + 1 to its window (class
//     "QuorvelWebView2StandIn") with the COREWEBVIEW2_PROCESS_FAILED_KIND
//     as wParam. A failed browser process takes every web view with it;
//   - the first creations of environments and controllers, as a runtime
//     whose profile folder is still held by another copy's browser
//     processes fails them: QUORVEL_WEBVIEW2_STAND_IN_FAIL_CREATIONS lists
//     "environment=<HRESULT in hex>" and "controller=<HRESULT in hex>" words,
//     used up in order, each by the next creation of its kind.
//
// An environment's browser process exits (BrowserProcessExited, kind
// normal) a moment after the last of its web views is closed, and with a
// failed browser process (kind failed). Calls into the runtime made while
// a ProcessFailed handler runs are written down as "inside_process_failed".
// On request the page asks for a window: post WM_APP + 3 with the number of
// a line (from 0) of the file named by QUORVEL_WEBVIEW2_STAND_IN_WINDOWS,
// "<user-initiated 0|1> <window name or -> <width>x<height or -> <address>";
// a window the host hands over loads that address. WM_APP + 4: the page in
// the newest web view calls window.close().
// The page in the Reader window's web view acts: post WM_APP + 5 with the
// number of a line (from 0) of the file named by
// QUORVEL_WEBVIEW2_STAND_IN_PAGE_ACTIONS, either
// "navigate <user-initiated 0|1> <address> [<address it redirects to>...]"
// (NavigationStarting for each, the later ones redirected) or
// "download <address>" (DownloadStarting; what the host does not cancel is
// written down as saved) or "request <address>" (WebResourceRequested for
// a resource of the page on a filtered address, and what the host answered);
// "popup-download <address>" is a download of the page in the newest web
// view (a pop-up's). Every navigation, the host's own included, raises
// NavigationStarting; a cancelled one keeps the document and its Source.
// Each read of a web view's Source is written down ("source_read").
// WM_APP + 6: a newer runtime is installed (NewBrowserVersionAvailable on
// every environment). A page plays sound (IsDocumentPlayingAudio) while the
// file named by QUORVEL_WEBVIEW2_STAND_IN_AUDIO holds "1" (read at each
// question).
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace stand_in {

constexpr wchar_t control_class[] = L"QuorvelWebView2StandIn";
constexpr UINT fail_process_message = WM_APP + 1;
constexpr UINT new_window_message = WM_APP + 3;
constexpr UINT close_window_message = WM_APP + 4;
constexpr UINT page_action_message = WM_APP + 5;
constexpr UINT new_version_message = WM_APP + 6;

// What the page asks for when it opens a window.
struct NewWindowRequest {
    bool user_initiated = true;
    std::wstring name;
    UINT32 width = 0;  // 0: no size asked for
    UINT32 height = 0;
    std::wstring uri;
};

// What the page does in its own web view.
struct PageAction {
    enum class Kind { navigate, download, request, popup_download };
    Kind kind = Kind::navigate;
    bool user_initiated = false;
    std::vector<std::wstring> addresses;  // never empty
};

// Appends one record line, {"event": <event>, ...fields}.
void record(std::string_view event, nlohmann::json fields = nlohmann::json::object());

// Runs `task` later on the thread that created the environment, as the
// runtime delivers its completions and events.
void post(std::function<void()> task);
// The same, `milliseconds` later.
void post_after(UINT milliseconds, std::function<void()> task);

// The failure asked for the next creation of `stage` ("environment" or
// "controller"), if the next one asked for is of that kind; used up.
std::optional<HRESULT> take_creation_failure(std::string_view stage);

// While one lives, a ProcessFailed handler runs.
class InsideProcessFailed {
public:
    InsideProcessFailed();
    ~InsideProcessFailed();
    InsideProcessFailed(const InsideProcessFailed&) = delete;
    InsideProcessFailed& operator=(const InsideProcessFailed&) = delete;
};
// Writes down `call` when it comes from inside a ProcessFailed handler.
void note_runtime_call(std::string_view call);

// Whether the stand-in was asked to fail a navigation to `url`.
bool navigation_fails(std::wstring_view url);

std::string utf8(std::wstring_view text);
std::string utf8(LPCWSTR text);
HRESULT copy_out(std::wstring_view text, LPWSTR* value);

// Made by the entry point: the environment that answers `handler`.
ICoreWebView2Environment* make_environment();

// The page in the Reader window's web view asks for a window.
void request_new_window(const NewWindowRequest& request);
// The page in the Reader window's web view navigates or downloads.
void page_action(const PageAction& action);
// The page in the newest web view closes its window.
void close_newest_window();

// Tells every live environment that a newer runtime is installed.
void announce_new_browser_version();
// Whether the pages play sound, as the test has it.
bool pages_play_audio();

// Tells every live web view that a process failed.
void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

}  // namespace stand_in
