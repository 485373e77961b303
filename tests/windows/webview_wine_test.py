"""The Reader window's WebView2 host in the test build of the program, on the
Wine desktop, against the WebView2 stand-in runtime that the real
WebView2Loader.dll finds (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER). The stand-in
writes down what the host asks of it; window_probe looks at the window.

    webview_wine_test.py <case> --wine-run <wine_run.sh> --prefix <prefix>
        --program <quorvel-read-test.exe> --probe <window_probe.exe>
        --record <stand-in record file> --stand-in <stand-in folder>
        --post-message <post_message.exe> --fallback-page <resources/public/index.html>
        --planted-loader <a WebView2Loader.dll that must never be loaded>
        --release-program <quorvel-read.exe> --old-runtime <a runtime folder older than accepted>
"""

import base64
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb_display import start_xvfb  # noqa: E402
from app_wine_test import MENU, PREFIX, WM_COMMAND, jpeg_size, post_to_tray, scripts, wait_for_script  # noqa: E402
from wine_session import WineSession, check, hidden, run_case_from_command_line, shown, windows_path  # noqa: E402

READER_URL = "https://127.0.0.1:47101/"
FALLBACK_URL = "https://quorvel.localhost/"
BROWSER_ARGUMENTS = ("--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                     "--autoplay-policy=no-user-gesture-required")
STAND_IN = ("QuorvelWebView2StandIn", "WebView2 stand-in")
FAIL_PROCESS = 0x8000 + 1  # WM_APP + 1, wParam: COREWEBVIEW2_PROCESS_FAILED_KIND
BROWSER_PROCESS_EXITED, RENDER_PROCESS_EXITED, RENDER_PROCESS_UNRESPONSIVE = 0, 1, 2
READER_WINDOW = ("QuorvelReadReaderWindow", "Quorvel Read")
WM_QUERYENDSESSION, WM_ENDSESSION, ENDSESSION_LOGOFF = 0x11, 0x16, 0x80000000
ENDSESSION_CLOSEAPP, ENDSESSION_CRITICAL, WM_CLOSE = 0x1, 0x40000000, 0x10
# What creating the environment or the web view fails with while another
# copy's browser processes still hold the profile folder.
ERROR_BUSY, ERROR_INVALID_STATE = "800700AA", "8007139F"
ASK_FOR_WINDOW = 0x8000 + 3  # WM_APP + 3, wParam: the line of the window requests
CLOSE_NEWEST_WINDOW = 0x8000 + 4  # WM_APP + 4
NEW_BROWSER_VERSION = 0x8000 + 6  # WM_APP + 6
RUNTIME_UPDATE_IDLE = 3.0  # the test build's wait without an action before a new runtime is taken
FIRST_WAIT, CAP = 1.0, 4.0  # the test build's waits before the reader page is tried again


def navigations(wine):
    return [r["url"] for r in wine.records("navigate")]


def wait_loaded(wine, url, count=1, success=True, timeout=60):
    """Waits until `url` has completed `count` times with that outcome."""
    deadline = time.monotonic() + timeout
    while True:
        done = [r for r in wine.records("navigation_completed") if r["url"] == url and r["success"] == success]
        if len(done) >= count:
            return
        check(time.monotonic() < deadline, f"{url} did not complete ({success}) {count} times: {wine.record_lines()}")
        time.sleep(0.1)


def start(wine, *args, env=None):
    wine.clear_record()
    program = wine.start(*args, env=env)
    try:
        wine.wait_until_running(program)
    except AssertionError:
        # Once in a long run Wine ended a new process with status 1 before it
        # ran a line of ours: no output at all, where any failure of the
        # program's own start says why on standard error. That start alone is
        # made again; one that said anything fails the test.
        if program.poll() is None or wine.output(program).strip():
            raise
        print(f"note: the program ended with {program.returncode} and no output before it ran; starting it again")
        wine.clear_record()
        program = wine.start(*args, env=env)
        wine.wait_until_running(program)
    return program


def second_copy(wine, *args):
    process = wine.start(*args)
    check(wine.wait_exit(process, timeout=60) == 0, "the second copy did not end with 0")


def post_to_stand_in(wine, options, kind):
    status, out = wine.run(options.post_message, *STAND_IN, str(FAIL_PROCESS), str(kind), "0")
    check(status == 0, f"post_message to the stand-in failed ({status}): {out}")


def settled(seconds=1.5):
    """Time for the program to do something it should not."""
    time.sleep(seconds)


# -- cases -------------------------------------------------------------------


def page_loads_hidden_with_its_settings(wine, options):
    program = start(wine, "--hidden")
    wait_loaded(wine, READER_URL)
    settled()
    check(hidden(wine.probe("state")), "the window is shown")
    check(navigations(wine) == [READER_URL], f"navigations: {navigations(wine)}")

    environments = wine.records("environment")
    check(len(environments) == 1, f"environments: {environments}")
    check(environments[0]["browser_arguments"] == BROWSER_ARGUMENTS, f"arguments: {environments[0]}")
    folder = environments[0]["user_data_folder"]
    check(folder.lower().endswith("\\appdata\\local\\app.quorvelread.desktop"), f"profile folder {folder!r}")
    made = glob.glob(os.path.join(wine.prefix, "drive_c/users/*/AppData/Local/app.quorvelread.desktop"))
    check(len(made) == 1 and os.path.isdir(made[0]), f"the profile folder was not made: {made}")

    settings = {r["name"]: r["value"] for r in wine.records("setting")}
    check(settings == {"IsWebMessageEnabled": False, "AreHostObjectsAllowed": False, "IsZoomControlEnabled": False,
                       "AreDevToolsEnabled": False, "AreBrowserAcceleratorKeysEnabled": True}, f"settings: {settings}")
    # Nothing else was asked of the web view: no host object, no
    # web-message handler, no script added to every document.
    check(wine.records("call") == [], f"unexpected calls: {wine.records('call')}")
    filters = [r["uri"] for r in wine.records("resource_filter")]
    check(filters == [FALLBACK_URL + "*"], f"resource filters: {filters}")
    bounds = wine.records("bounds")[-1]
    check((bounds["left"], bounds["top"], bounds["right"], bounds["bottom"]) == (0, 0, 480, 760),
          f"bounds {bounds}")

    # Shown: the keyboard focus goes on into the page.
    focus_before = len(wine.records("move_focus"))
    second_copy(wine)
    wine.wait_for_state(shown)
    wine.wait_for_record(lambda r: r.get("event") == "move_focus" and len(wine.records("move_focus")) > focus_before)
    check(navigations(wine) == [READER_URL], f"showing loaded again: {navigations(wine)}")
    check(program.poll() is None, "the program ended")


def fallback_page_then_retry(wine, options):
    folder = tempfile.mkdtemp(prefix="quorvel-stand-in-")
    fail_file = os.path.join(folder, "fail.txt")
    try:
        with open(fail_file, "w", encoding="utf-8") as file:
            file.write(READER_URL)
        env = wine.env()
        env["QUORVEL_WEBVIEW2_STAND_IN_FAIL"] = windows_path(fail_file)
        program = start(wine, "--hidden", env=env)

        # The reader page fails; the fallback page comes from the program
        # itself, on its own origin.
        wait_loaded(wine, READER_URL, success=False)
        wait_loaded(wine, FALLBACK_URL)
        with open(options.fallback_page, "r", encoding="utf-8") as file:
            page = file.read()
        responses = wine.records("response")
        response = responses[0]
        check(response["url"] == FALLBACK_URL and response["status"] == 200, f"response: {response}")
        check(response["headers"] == "Content-Type: text/html; charset=utf-8", f"headers: {response['headers']!r}")
        check(response["body"] == page, "the fallback page is not the built-in one")
        check(all(r == response for r in responses), f"responses: {responses}")

        # Showing the window tries the reader page again; a failed try puts
        # the fallback page back (the runtime showed its error page).
        tries = len([r for r in wine.records("navigation_completed") if r["url"] == READER_URL])
        second_copy(wine)
        wine.wait_for_state(shown)
        wait_loaded(wine, READER_URL, count=tries + 1, success=False)
        settled()
        visited = navigations(wine)
        check(visited[::2] == [READER_URL] * len(visited[::2]) and visited[1::2] == [FALLBACK_URL] * len(visited[1::2]),
              f"navigations: {visited}")

        # Back on line: the next show loads the reader page for good.
        os.remove(fail_file)
        wine.probe("close")
        wine.wait_for_state(hidden)
        second_copy(wine)
        wait_loaded(wine, READER_URL)
        before = navigations(wine)
        settled(CAP + 1)
        check(navigations(wine) == before and before[-1] == READER_URL, f"navigations: {navigations(wine)}")
        check(program.poll() is None, "the program ended")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def close_hides_without_reload(wine, options):
    program = start(wine)
    wine.wait_for_state(shown)
    wait_loaded(wine, READER_URL)
    for _ in range(2):
        wine.probe("close")
        wine.wait_for_state(hidden)
        settled(0.5)
        second_copy(wine)
        wine.wait_for_state(shown)
    settled()
    check(navigations(wine) == [READER_URL], f"navigations: {navigations(wine)}")
    check(wine.records("reload") == [] and wine.records("close") == [],
          f"the web view was reloaded or closed: {wine.record_lines()}")
    check(program.poll() is None, "closing ended the program")


def bounds_follow_resize(wine, options):
    program = start(wine)
    wine.wait_for_state(shown)
    wait_loaded(wine, READER_URL)
    for width, height in ((900, 1000), (600, 700)):
        wine.probe("resize", str(width), str(height))
        state = wine.wait_for_state(lambda s: (s["reader"]["outer_width"], s["reader"]["outer_height"]) ==
                                    (width, height))
        client = (0, 0, state["reader"]["client_width"], state["reader"]["client_height"])
        wine.wait_for_record(lambda r: r.get("event") == "bounds" and wine.records("bounds")[-1] == r and
                             (r["left"], r["top"], r["right"], r["bottom"]) == client)
    check(program.poll() is None, "the program ended")


def process_failures_recovered(wine, options):
    program = start(wine, "--hidden")
    wait_loaded(wine, READER_URL)

    # The page's render process goes: the page is loaded again.
    post_to_stand_in(wine, options, RENDER_PROCESS_EXITED)
    wine.wait_for_record(lambda r: r.get("event") == "reload" and r["url"] == READER_URL)
    wait_loaded(wine, READER_URL, count=2)

    # The browser process goes, and the web view with it: a new one is made
    # the same way, and loads the page.
    post_to_stand_in(wine, options, BROWSER_PROCESS_EXITED)
    wine.wait_for_record(lambda r: r.get("event") == "close")
    deadline = time.monotonic() + 60
    while len(wine.records("controller")) < 2:
        check(time.monotonic() < deadline, f"no new web view: {wine.record_lines()}")
        time.sleep(0.1)
    environments = wine.records("environment")
    check(len(environments) == 2 and environments[0] == environments[1], f"environments: {environments}")
    wait_loaded(wine, READER_URL, count=3)

    # Made again from the main thread's queue, not from inside the
    # runtime's ProcessFailed event.
    check(wine.records("inside_process_failed") == [], f"called inside the event: {wine.record_lines()}")

    # Page calls reach the new web view.
    post_to_tray(wine, options, (WM_COMMAND, MENU["play"], 0))
    wait_for_script(wine, "toggle()")
    lines = wine.record_lines()
    last_controller = max(i for i, r in enumerate(lines) if r.get("event") == "controller")
    toggle = [i for i, r in enumerate(lines) if r.get("event") == "script" and r["text"] == PREFIX + "toggle()"]
    check(toggle and toggle[0] > last_controller, f"the call went to the old web view: {lines}")
    check(hidden(wine.probe("state")), "recovering showed the window")
    check(program.poll() is None, "the program ended")


def unresponsive_page_given_time(wine, options):
    program = start(wine, "--hidden")
    wait_loaded(wine, READER_URL)

    # Reported once (a busy moment): the page, and a reading in it, go on.
    post_to_stand_in(wine, options, RENDER_PROCESS_UNRESPONSIVE)
    wine.wait_for_record(lambda r: r.get("event") == "process_failed")
    settled(2)
    check(wine.records("reload") == [], f"reloaded at the first report: {wine.record_lines()}")

    # Reported on and on, as the runtime does while the page stays stuck:
    # loaded again in the end, once.
    reports = 1
    deadline = time.monotonic() + 90
    while not wine.records("reload"):
        check(time.monotonic() < deadline, f"never reloaded after {reports} reports")
        post_to_stand_in(wine, options, RENDER_PROCESS_UNRESPONSIVE)
        reports += 1
        time.sleep(1)
    check(reports > 2, f"reloaded after {reports} reports")
    wait_loaded(wine, READER_URL, count=2)
    check(len(wine.records("reload")) == 1, f"reloads: {wine.records('reload')}")
    check(program.poll() is None, "the program ended")


def session_end_closes_web_view(wine, options):
    # A log-off, and a shut-down (lParam 0): the program waits to be ended.
    for lparam in (ENDSESSION_LOGOFF, 0):
        program = start(wine)
        wine.wait_for_state(shown)
        wait_loaded(wine, READER_URL)
        status, out = wine.run(options.post_message, *READER_WINDOW, str(WM_QUERYENDSESSION), "0", str(lparam),
                               str(WM_ENDSESSION), "1", str(lparam))
        check(status == 0, f"post_message to the Reader window failed ({status}): {out}")
        wine.wait_for_record(lambda r: r.get("event") == "close")
        # Its browser process let go of the profile before the session ends.
        wine.wait_for_record(lambda r: r.get("event") == "browser_process_exited")
        settled()
        check(program.poll() is None, f"lParam {lparam:#x}: the program ended")
        wine.stop(program)


def new_runtime_taken_when_nothing_is_lost(wine, options):
    """A newer runtime installed underneath the running web view is taken at
    the first moment nothing can be lost: window hidden, no sound, no action
    for the idle time. The page then loads as at a start."""
    folder = tempfile.mkdtemp(prefix="quorvel-audio-")
    audio = os.path.join(folder, "audio.txt")

    def sound(playing):
        with open(audio, "w", encoding="utf-8") as file:
            file.write("1" if playing else "0")

    def closes():
        return len(wine.records("close"))

    try:
        sound(True)
        env = wine.env()
        env["QUORVEL_WEBVIEW2_STAND_IN_AUDIO"] = windows_path(audio)
        program = start(wine, env=env)
        wine.wait_for_state(shown)
        wait_loaded(wine, READER_URL)
        status, out = wine.run(options.post_message, *STAND_IN, str(NEW_BROWSER_VERSION), "0", "0")
        check(status == 0, f"post_message to the stand-in failed ({status}): {out}")
        wine.wait_for_record(lambda r: r.get("event") == "new_browser_version_available")

        # The window shown: kept, however long nothing happens.
        settled(RUNTIME_UPDATE_IDLE + 2)
        check(closes() == 0, f"taken with the window shown: {wine.record_lines()}")
        # Hidden, but the page plays sound (a reading): kept.
        wine.probe("close")
        wine.wait_for_state(hidden)
        settled(RUNTIME_UPDATE_IDLE + 2)
        check(wine.records("is_document_playing_audio"), "the page was never asked whether it plays sound")
        check(closes() == 0, f"taken while the page played sound: {wine.record_lines()}")
        # Silent: each action puts it off by the whole idle time. An action
        # comes first, so that the idle time since the hide cannot run out in
        # the moment between the silence and the first action.
        post_to_tray(wine, options, (WM_COMMAND, MENU["play"], 0))
        sound(False)
        for _ in range(3):
            post_to_tray(wine, options, (WM_COMMAND, MENU["play"], 0))
            last_action = time.monotonic()
            time.sleep(RUNTIME_UPDATE_IDLE / 2)
            check(closes() == 0, f"taken {RUNTIME_UPDATE_IDLE / 2} s after an action: {wine.record_lines()}")

        # Then taken: the web view closed, its browser process gone, a new
        # environment, and the reader page loaded as at a start.
        wine.wait_for_record(lambda r: r.get("event") == "close", timeout=30)
        check(time.monotonic() - last_action >= RUNTIME_UPDATE_IDLE - 0.1, "taken before the idle time was over")
        deadline = time.monotonic() + 60
        while len(wine.records("environment")) < 2:
            check(time.monotonic() < deadline, f"no new environment: {wine.record_lines()}")
            time.sleep(0.1)
        wait_loaded(wine, READER_URL, count=2)
        events = [r["event"] for r in wine.record_lines()]
        close = events.index("close")
        check("browser_process_exited" in events[close:] and
              events.index("browser_process_exited", close) < events.index("environment", close),
              f"the new environment came before the old browser process had gone: {events}")
        environments = wine.records("environment")
        check(environments[0] == environments[1], f"environments: {environments}")
        check(navigations(wine) == [READER_URL, READER_URL], f"navigations: {navigations(wine)}")
        check(hidden(wine.probe("state")), "taking the new runtime showed the window")

        # Page calls reach the new web view, and nothing waits any more.
        post_to_tray(wine, options, (WM_COMMAND, MENU["stop"], 0))
        wait_for_script(wine, "stop()")
        lines = wine.record_lines()
        last_controller = max(i for i, r in enumerate(lines) if r.get("event") == "controller")
        stops = [i for i, r in enumerate(lines) if r.get("event") == "script" and r["text"] == PREFIX + "stop()"]
        check(stops and stops[-1] > last_controller, f"the call went to the old web view: {lines}")
        settled(RUNTIME_UPDATE_IDLE + 2)
        check(closes() == 1, f"taken again without news: {wine.record_lines()}")
        check(program.poll() is None, "the program ended")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def post_to_reader(wine, options, *messages):
    args = list(READER_WINDOW)
    for message, wparam, lparam in messages:
        args += [str(message), str(wparam), str(lparam)]
    status, out = wine.run(options.post_message, *args)
    check(status == 0, f"post_message to the Reader window failed ({status}): {out}")


def restart_manager_ends_the_program(wine, options):
    """An installer or Windows Update closing programs through Restart
    Manager: the program ends as for an update, with 0, its web view's
    browser process gone first. WM_CLOSE follows for a program still there."""
    for name, lparam, close_too in (("close-app", ENDSESSION_CLOSEAPP, False),
                                    ("forced close-app", ENDSESSION_CLOSEAPP | ENDSESSION_CRITICAL, False),
                                    ("close-app, then WM_CLOSE", ENDSESSION_CLOSEAPP, True)):
        program = start(wine)
        wine.wait_for_state(shown)
        wait_loaded(wine, READER_URL)
        messages = [(WM_QUERYENDSESSION, 0, lparam), (WM_ENDSESSION, 1, lparam)]
        if close_too:
            messages.append((WM_CLOSE, 0, 0))
        post_to_reader(wine, options, *messages)
        status = wine.wait_exit(program, timeout=60)
        check(status == 0, f"{name}: exit status {status}; standard error {wine.output(program)!r}")
        events = [r["event"] for r in wine.record_lines()]
        check("close" in events and "browser_process_exited" in events[events.index("close"):],
              f"{name}: the web view was not let go first: {events}")


def cancelled_end_keeps_the_page(wine, options):
    """An end of session that another program or the user cancels: nothing
    was taken down, and scripts sent meanwhile reach the page."""
    program = start(wine, "--hidden")
    wait_loaded(wine, READER_URL)
    expected = []
    for lparam in (ENDSESSION_CLOSEAPP, ENDSESSION_LOGOFF, 0):
        post_to_reader(wine, options, (WM_QUERYENDSESSION, 0, lparam))
        post_to_tray(wine, options, (WM_COMMAND, MENU["play"], 0))
        post_to_reader(wine, options, (WM_ENDSESSION, 0, lparam))
        post_to_tray(wine, options, (WM_COMMAND, MENU["stop"], 0))
        expected += [PREFIX + "toggle()", PREFIX + "stop()"]
        deadline = time.monotonic() + 30
        while scripts(wine) != expected:
            check(time.monotonic() < deadline and len(scripts(wine)) <= len(expected),
                  f"lParam {lparam:#x}: scripts {scripts(wine)}")
            time.sleep(0.1)
    settled()
    check(wine.records("close") == [] and navigations(wine) == [READER_URL],
          f"the web view was closed or loaded again: {wine.record_lines()}")
    check(hidden(wine.probe("state")), "the window was shown")
    check(program.poll() is None, "the program ended")


def profile_in_use_retried(wine, options):
    def creations(event):
        return len(wine.records(event))

    # Held for a moment, as after an update's restart: start-up waits for
    # the folder and the page loads. (The codes come with the web view's
    # creation: the real loader answers a runtime's failed environment with
    # a search for other runtimes, and its own error.)
    env = wine.env()
    env["QUORVEL_WEBVIEW2_STAND_IN_FAIL_CREATIONS"] = (
        f"controller={ERROR_BUSY} controller={ERROR_INVALID_STATE} controller={ERROR_BUSY}")
    program = start(wine, "--hidden", env=env)
    wait_loaded(wine, READER_URL)
    check(len(wine.records("creation_failed")) == 3, f"failures: {wine.records('creation_failed')}")
    check((creations("environment"), creations("controller")) == (4, 4), f"record: {wine.record_lines()}")
    check(program.poll() is None, "the program ended")
    wine.stop(program)

    # Held for good, or another failure: start-up fails with 101, after a
    # bounded wait or at once.
    for name, failures, more_than_one_try in (
            ("held for good", f"controller={ERROR_INVALID_STATE} " * 200, True),
            ("another failure", "controller=80004005 " * 200, False)):
        env["QUORVEL_WEBVIEW2_STAND_IN_FAIL_CREATIONS"] = failures
        wine.clear_record()
        process = wine.start("--hidden", env=env)
        status = wine.wait_exit(process, timeout=120)
        errors = wine.output(process)
        check(status == 101, f"{name}: exit status {status}, not 101; standard error: {errors!r}")
        check("Quorvel Read failed to start" in errors, f"{name}: standard error: {errors!r}")
        tries = creations("controller")
        check(tries > 1 if more_than_one_try else tries == 1, f"{name}: {tries} web views")
        check(creations("environment") == tries, f"{name}: record: {wine.record_lines()}")


def page_calls_in_order(wine, options):
    program = start(wine, "--hidden")
    # Posted while the page is still loading, and after: all arrive, in order.
    order = ["play", "stop", "play", "stop", "play"]
    post_to_tray(wine, options, *[(WM_COMMAND, MENU[name], 0) for name in order])
    wait_loaded(wine, READER_URL)
    expected = [PREFIX + ("toggle()" if name == "play" else "stop()") for name in order]
    deadline = time.monotonic() + 30
    while scripts(wine) != expected:
        check(time.monotonic() < deadline and len(scripts(wine)) <= len(expected), f"scripts: {scripts(wine)}")
        time.sleep(0.1)
    check(program.poll() is None, "the program ended")


def action_arguments(wine, options):
    """The desktop-shortcut arguments, through the same hand-over as on Linux."""
    # No copy running: the program starts hidden and acts once the page has loaded.
    program = start(wine, "--play-pause")
    wait_for_script(wine, "toggle()")
    lines = wine.record_lines()
    loaded = min(i for i, r in enumerate(lines) if r.get("event") == "navigation_completed")
    toggled = min(i for i, r in enumerate(lines) if r.get("event") == "script")
    check(loaded < toggled, f"the action ran before the page had loaded: {lines}")
    check(hidden(wine.probe("state")), "a cold start by an action showed the window")

    # A running copy is handed the action by a second one, which ends with 0.
    second_copy(wine, "--stop")
    wait_for_script(wine, "stop()")
    second_copy(wine, "--play-pause")
    deadline = time.monotonic() + 30
    while scripts(wine) != [PREFIX + "toggle()", PREFIX + "stop()", PREFIX + "toggle()"]:
        check(time.monotonic() < deadline, f"scripts: {scripts(wine)}")
        time.sleep(0.1)
    settled()
    check(hidden(wine.probe("state")), "play / pause or stop showed the window")
    check(program.poll() is None, "the program ended")


IDOK, IDYES, IDNO = 1, 6, 7
DOWNLOAD_PAGE = "https://developer.microsoft.com/microsoft-edge/webview2/"


def remembered_problem(wine):
    """The file in which a hidden start keeps the runtime problem, if there is one."""
    found = glob.glob(os.path.join(wine.prefix, "drive_c/users/*/AppData/Local/app.quorvelread.desktop/"
                                                "webview2-runtime-problem"))
    return found[0] if found else None


def message_box(wine, timeout=60):
    """The text of the program's message box, once it is up."""
    deadline = time.monotonic() + timeout
    while not (box := wine.probe("message-box"))["found"]:
        check(time.monotonic() < deadline, "no message box")
        time.sleep(0.2)
    return box["text"]


def answer_box(wine, options, button):
    status, out = wine.run(options.post_message, "#32770", "Quorvel Read", str(WM_COMMAND), str(button), "0")
    check(status == 0, f"post_message to the message box failed ({status}): {out}")


def ends_with_101(wine, process, says):
    status = wine.wait_exit(process, timeout=90)
    errors = wine.output(process)
    check(status == 101, f"exit status {status}, not 101; standard error: {errors!r}")
    check("Quorvel Read failed to start" in errors and says in errors, f"standard error: {errors!r}")


def runtime_missing_told_to_the_user(wine, options):
    folder = tempfile.mkdtemp(prefix="quorvel-browser-")
    browser = os.path.join(folder, "browser.txt")
    try:
        if remembered_problem(wine):
            os.remove(remembered_problem(wine))
        env = wine.env()
        del env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"]
        env["QUORVEL_TEST_BROWSER_RECORD"] = windows_path(browser)

        # At sign-in nobody is there to read a message: none comes, and the
        # problem is kept for later.
        ends_with_101(wine, wine.start("--hidden", env=env), "Microsoft Edge WebView2 Runtime is not installed")
        check(remembered_problem(wine), "the hidden start remembered nothing")

        # Started by the user, for each answer: the box says what is missing
        # and where it comes from; Yes opens Microsoft's page.
        for answer, opened in ((IDNO, []), (IDYES, [DOWNLOAD_PAGE])):
            process = wine.start(env=env)
            text = message_box(wine)
            check("WebView2 Runtime, which is not installed" in text and DOWNLOAD_PAGE in text,
                  f"the message: {text!r}")
            check(process.poll() is None, "the program ended with its message up")
            answer_box(wine, options, answer)
            ends_with_101(wine, process, "Microsoft Edge WebView2 Runtime is not installed")
            check(opened_in_browser(browser) == opened, f"the browser got {opened_in_browser(browser)}")
            check(not remembered_problem(wine), "the problem is still kept after the user was told")

        # Missing at sign-in, there by the time the user starts the program:
        # told once why it did not start, then it runs.
        ends_with_101(wine, wine.start("--hidden", env=env), "Microsoft Edge WebView2 Runtime is not installed")
        # (The message comes before the program is made, as at a failed start.)
        wine.clear_record()
        program = wine.start()
        text = message_box(wine)
        check("could not start when you signed in" in text and "was not installed" in text,
              f"the message: {text!r}")
        answer_box(wine, options, IDOK)
        wine.wait_for_state(shown, timeout=60)
        wait_loaded(wine, READER_URL)
        check(not remembered_problem(wine), "the problem is still kept")
        wine.stop(program)
        program = start(wine)
        wine.wait_for_state(shown)
        settled()
        check(not wine.probe("message-box")["found"], "told again")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def runtime_too_old_told_to_the_user(wine, options):
    env = wine.env()
    env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = windows_path(options.old_runtime)
    process = wine.start(env=env)
    text = message_box(wine)
    check("newer Microsoft Edge WebView2 Runtime" in text and "80.0.0.0" in text and "86.0.616.0" in text and
          DOWNLOAD_PAGE in text, f"the message: {text!r}")
    answer_box(wine, options, IDNO)
    ends_with_101(wine, process, "too old (80.0.0.0, 86.0.616.0 or later needed)")


def loader_missing_exits_101(wine, options):
    folder = tempfile.mkdtemp(prefix="quorvel-loader-")
    try:
        # The program alone in its folder; the loader planted in the
        # working folder and in a folder on the search path instead.
        program_folder, working, on_path = (os.path.join(folder, name) for name in ("program", "work", "path"))
        for path in (program_folder, working, on_path):
            os.makedirs(path)
        program = shutil.copy2(options.program, program_folder)
        for path in (working, on_path):
            shutil.copy2(options.planted_loader, os.path.join(path, "WebView2Loader.dll"))
        marker = os.path.join(folder, "planted-loader-was-loaded")
        env = wine.env()
        env["WINEPATH"] = windows_path(on_path)
        env["QUORVEL_PLANTED_MARKER"] = windows_path(marker)
        process = wine.start(program=program, env=env, cwd=working)
        status = wine.wait_exit(process, timeout=90)
        errors = wine.output(process)
        check(status == 101, f"exit status {status}, not 101; standard error: {errors!r}")
        check("Quorvel Read failed to start" in errors and "WebView2Loader.dll is missing" in errors,
              f"standard error: {errors!r}")
        check(not os.path.exists(marker), "a WebView2Loader.dll from outside the program's folder was loaded")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class PrivateDisplay:
    """An Xvfb display of its own, ended by its process id."""

    def __init__(self, size):
        try:
            self.process, self.name = start_xvfb(size)
        except RuntimeError as error:
            check(False, str(error))

    def close(self):
        self.process.kill()
        self.process.wait(timeout=30)


def scaled_display(wine, options):
    """At 150 % (144 DPI), in a prefix and on a display of its own (tall
    enough for the scaled window): the window's logical sizes are scaled,
    and a screenshot still has every pixel of the screen."""
    display = PrivateDisplay("1920x1440")
    os.environ["DISPLAY"] = display.name
    prefix = options.prefix + "-dpi144"
    scaled = WineSession(options.wine_run, prefix, options.program, record=options.record, probe=options.probe,
                         stand_in=options.stand_in)
    try:
        subprocess.run([options.wine_run, prefix], check=True)
        status, out = scaled.run("reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t",
                                 "REG_DWORD", "/d", "144", "/f")
        check(status == 0, f"could not set the DPI: {out}")
        program = start(scaled)
        state = scaled.wait_for_state(shown)
        reader = state["reader"]
        check((reader["client_width"], reader["client_height"]) == (720, 1140),
              f"inner size {reader['client_width']}x{reader['client_height']} at 150 %, not 720x1140")
        bounds = scaled.records("bounds")[-1]
        check((bounds["right"], bounds["bottom"]) == (720, 1140), f"web view bounds {bounds}")
        scaled.probe("resize", "100", "100")
        state = scaled.wait_for_state(lambda s: s["reader"]["client_width"] != 720)
        check((state["reader"]["client_width"], state["reader"]["client_height"]) == (540, 720),
              f"shrunk to {state['reader']['client_width']}x{state['reader']['client_height']}, not 540x720")

        post_to_tray(scaled, options, (WM_COMMAND, MENU["read_scr"], 0))
        call = wait_for_script(scaled, "readImage(")
        picture = base64.b64decode(call[len('readImage("'):-2], validate=True)
        check(jpeg_size(picture) == (1920, 1440), f"picture {jpeg_size(picture)} at 150 %, screen 1920x1440")
        check(program.poll() is None, "the program ended")
    finally:
        scaled.stop_all()
        scaled.kill_wineserver()
        display.close()


def reader_unreachable(wine):
    """An environment in which the stand-in fails every load of the reader
    page until the returned file is removed."""
    folder = tempfile.mkdtemp(prefix="quorvel-stand-in-")
    fail_file = os.path.join(folder, "fail.txt")
    with open(fail_file, "w", encoding="utf-8") as file:
        file.write(READER_URL)
    env = wine.env()
    env["QUORVEL_WEBVIEW2_STAND_IN_FAIL"] = windows_path(fail_file)
    return folder, fail_file, env


def reader_tries(wine):
    """The reader page's navigations: (milliseconds, line in the record)."""
    return [(r["ms"], i) for i, r in enumerate(wine.record_lines()) if r.get("event") == "navigate" and
            r["url"] == READER_URL]


def reader_page_retried_by_timer(wine, options):
    folder, fail_file, env = reader_unreachable(wine)
    try:
        program = start(wine, "--hidden", env=env)
        # Nothing shows the window or acts: the waits alone try again, each
        # at least as long as the one before it, doubled up to the cap.
        wait_loaded(wine, READER_URL, count=5, success=False, timeout=90)
        tries = [ms / 1000 for ms, _ in reader_tries(wine)]
        wait = FIRST_WAIT
        for before, after in zip(tries, tries[1:]):
            check(after - before >= wait - 0.05, f"a try {after - before:.2f} s after the last, before {wait} s: {tries}")
            wait = min(wait * 2, CAP)
        check(hidden(wine.probe("state")), "the window was shown")
        # Each failed try put the fallback page back.
        visited = navigations(wine)
        check(visited[1::2] == [FALLBACK_URL] * len(visited[1::2]), f"navigations: {visited}")

        os.remove(fail_file)
        wait_loaded(wine, READER_URL, timeout=CAP + 30)
        before = navigations(wine)
        settled(CAP + 1)
        check(navigations(wine) == before, f"tried again after the page had loaded: {navigations(wine)}")
        check(hidden(wine.probe("state")), "the window was shown")
        check(program.poll() is None, "the program ended")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def reader_page_retried_by_action(wine, options):
    folder, fail_file, env = reader_unreachable(wine)
    try:
        program = start(wine, "--hidden", env=env)
        wait_loaded(wine, FALLBACK_URL)
        os.remove(fail_file)
        # A tray entry over the fallback page: its call is dropped (the
        # bridge speaks only to the reader page's origin, as the Source read
        # for it shows), and the reader page is loaded at once, in the same
        # turn of the message loop (no wait of the timer in between).
        post_to_tray(wine, options, (WM_COMMAND, MENU["play"], 0))
        wait_loaded(wine, READER_URL)
        lines = wine.record_lines()
        dropped = [i for i, r in enumerate(lines[:-1]) if r.get("event") == "source_read" and
                   r["source"] == FALLBACK_URL and lines[i + 1].get("event") == "navigate" and
                   lines[i + 1]["url"] == READER_URL]
        check(dropped, f"the action did not load the reader page: {lines}")
        check(scripts(wine) == [], f"a script ran over the fallback page: {scripts(wine)}")
        check(hidden(wine.probe("state")), "the action showed the window")
        # Now the action reaches the page, and loads nothing.
        loads = len(navigations(wine))
        post_to_tray(wine, options, (WM_COMMAND, MENU["play"], 0))
        deadline = time.monotonic() + 30
        while scripts(wine).count(PREFIX + "toggle()") < 1:
            check(time.monotonic() < deadline, f"scripts: {scripts(wine)}")
            time.sleep(0.1)
        settled()
        check(len(navigations(wine)) == loads, f"the page was loaded again: {navigations(wine)}")
        check(program.poll() is None, "the program ended")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def window_requests(wine, lines):
    """An environment whose stand-in asks for the windows in `lines`, and
    the file the test build's default browser writes to."""
    folder = tempfile.mkdtemp(prefix="quorvel-windows-")
    requests = os.path.join(folder, "windows.txt")
    with open(requests, "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")
    browser = os.path.join(folder, "browser.txt")
    env = wine.env()
    env["QUORVEL_WEBVIEW2_STAND_IN_WINDOWS"] = windows_path(requests)
    env["QUORVEL_TEST_BROWSER_RECORD"] = windows_path(browser)
    return folder, browser, env


def ask_for_window(wine, index):
    status, out = wine.run(wine.post_message, *STAND_IN, str(ASK_FOR_WINDOW), str(index), "0")
    check(status == 0, f"post_message to the stand-in failed ({status}): {out}")
    return wine.wait_for_record(lambda r: r.get("event") == "new_window_answered" and
                                len(wine.records("new_window_answered")) > index)


def opened_in_browser(browser):
    try:
        with open(browser, encoding="utf-8") as file:
            return file.read().splitlines()
    except FileNotFoundError:
        return []


def popup_is_a_window_of_ours(wine, options):
    popup = "https://accounts.example.test/sign-in?state=7"
    folder, browser, env = window_requests(wine, [f"1 signin 400x500 {popup}", f"0 - - {popup}&again=1"])
    wine.post_message = options.post_message
    try:
        program = start(wine, env=env)
        wine.wait_for_state(shown)
        wait_loaded(wine, READER_URL)
        for index, closer in ((0, "page"), (1, "user")):
            answer = ask_for_window(wine, index)
            check(answer["handled"] and answer["new_window"], f"not handed a window: {answer}")
            check(answer["same_environment"] and not answer["navigated_before"],
                  f"the window would lose its opener: {answer}")
            wait_loaded(wine, answer["uri"])
            state = wine.wait_for_state(lambda s: len(s["page_windows"]) == 1 and s["page_windows"][0]["visible"])
            window = state["page_windows"][0]
            # Its icon is the Reader window's (icon group 32512); Wine does
            # not answer WM_GETICON across processes, so it is not looked at.
            check(window["title"] == "Quorvel Read", f"the pop-up window: {window}")
            check(shown(state), "the Reader window went")
            controllers = len(wine.records("controller"))
            closes = len(wine.records("close"))
            if closer == "page":
                status, out = wine.run(options.post_message, *STAND_IN, str(CLOSE_NEWEST_WINDOW), "0", "0")
                check(status == 0, f"post_message failed: {out}")
            else:
                wine.probe("close-page-windows")
            wine.wait_for_state(lambda s: s["page_windows"] == [])
            wine.wait_for_record(lambda r: r.get("event") == "close" and len(wine.records("close")) > closes)
            check(len(wine.records("controller")) == controllers, "a web view was made again")
        # The Reader window's page was never touched.
        check(navigations(wine) == [READER_URL], f"navigations: {navigations(wine)}")
        check(opened_in_browser(browser) == [], f"the browser was started: {opened_in_browser(browser)}")
        check(program.poll() is None, "the program ended")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def blank_link_opens_in_the_browser(wine, options):
    link = "https://help.example.test/articles/7?from=reader#top"
    refused = ["javascript:alert(1)", "file:///C:/windows/win.ini", "ms-settings:network"]
    lines = [f"1 - - {link}", f"1 _blank - {link}"] + [f"1 - - {address}" for address in refused] + \
            [f"1 signin 400x500 {address}" for address in refused]
    folder, browser, env = window_requests(wine, lines)
    wine.post_message = options.post_message
    try:
        program = start(wine, env=env)
        wait_loaded(wine, READER_URL)
        for index, line in enumerate(lines):
            answer = ask_for_window(wine, index)
            check(answer["handled"] and not answer["new_window"], f"{line}: {answer}")
            expected = [link] * min(index + 1, 2)
            check(opened_in_browser(browser) == expected, f"{line}: the browser got {opened_in_browser(browser)}")
        settled()
        check(wine.probe("state")["page_windows"] == [], "a window opened")
        check(navigations(wine) == [READER_URL], f"the Reader window's page was replaced: {navigations(wine)}")
        check(program.poll() is None, "the program ended")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def release_build_has_no_developer_tools(wine, options):
    """The program as released (production values) turns the web view's
    developer tools off, as the test build does."""
    for program_file in (options.release_program, options.program):
        wine.clear_record()
        process = wine.start(program=program_file)
        wine.wait_for_record(lambda r: r.get("event") == "navigation_completed")
        settings = {r["name"]: r["value"] for r in wine.records("setting")}
        check(settings.get("AreDevToolsEnabled") is False, f"{program_file}: settings {settings}")
        wine.stop(process)
        wine._started.remove(process)


CASES = {f.__name__: f for f in (page_loads_hidden_with_its_settings, fallback_page_then_retry,
                                  close_hides_without_reload, bounds_follow_resize, process_failures_recovered,
                                  unresponsive_page_given_time, session_end_closes_web_view, restart_manager_ends_the_program,
                                  cancelled_end_keeps_the_page, new_runtime_taken_when_nothing_is_lost,
                                  profile_in_use_retried,
                                  page_calls_in_order, action_arguments, runtime_missing_told_to_the_user,
                                  runtime_too_old_told_to_the_user, loader_missing_exits_101,
                                  scaled_display, reader_page_retried_by_timer, reader_page_retried_by_action,
                                  popup_is_a_window_of_ours, blank_link_opens_in_the_browser,
                                  release_build_has_no_developer_tools)}


def main():
    return run_case_from_command_line(CASES, ("wine-run", "prefix", "program", "probe", "record", "stand-in", "post-message",
                       "fallback-page", "planted-loader", "release-program", "old-runtime"))


if __name__ == "__main__":
    sys.exit(main())
