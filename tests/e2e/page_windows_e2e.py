#!/usr/bin/env python3
"""End-to-end cases for the reader page's way back after an offline start
and for the windows it opens: the test build (retries after 1 s, doubling up
to 8 s) against the loopback fixture pages, keys and clicks through XTest,
and a default browser of the test's own, registered through the XDG data
folders of the program's home."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import Failure, Program, ReaderServer, VirtualDisplay, check, run_case, wait_until

FIRST_WAIT, CAP = 1.0, 8.0  # the test build's retry schedule, in seconds
READER = "https://127.0.0.1:{port}/"


class Desk:
    """The display, the fixture server, the program and the user's keys and
    pointer; the program's home holds a recording default browser."""

    def __init__(self, options, display, server, home):
        self.options, self.display, self.server, self.home = options, display, server, home
        self.opened = os.path.join(home, "browser-opened.txt")
        self.browser_environment = os.path.join(home, "browser-environment.txt")
        self.program = None
        self.window_states = []
        self._watching = False

    def start(self, *args):
        # GIO's monitor that reports no changes: the machine's own network
        # must not start tries of its own while a test counts them.
        self.program = Program(self.options, self.display, args, home=self.home,
                               env={"GIO_USE_NETWORK_MONITOR": "base"})
        self.program.wait_line(lambda line: line == "ready", 30)

    def drive(self, *args):
        result = subprocess.run([self.options.drive, *args], env=self.program.env, capture_output=True, text=True)
        check(result.returncode == 0, f"x11_drive {args} failed: {result.stderr}")
        return result.stdout

    def windows(self):
        """(state, icon sizes) of every window titled Quorvel Read."""
        lines = self.program.probe("windows").splitlines()
        return [tuple(line.split(" ", 1)) if " " in line else (line, "") for line in lines]

    def watch_window(self):
        """Samples the Reader window's state until stop_watching()."""
        self._watching = True

        def sample():
            while self._watching:
                self.window_states.append(self.program.window())
                time.sleep(0.2)
        self._watcher = threading.Thread(target=sample, daemon=True)
        self._watcher.start()

    def stop_watching(self):
        self._watching = False
        self._watcher.join()

    def click_page(self):
        """Shows the Reader window and clicks into its page."""
        self.program.command("show")
        wait_until(lambda: self.program.window() == "mapped", 10, "the Reader window to show")
        geometry = wait_until(lambda: (g := self.drive("find-class", "Quorvel-read").strip()) != "none" and g, 10,
                              "the Reader window's place")
        x, y, width, height = (int(v) for v in geometry.split())
        self.drive("pointer", str(x + width // 2), str(y + height // 2))
        self.drive("click", "1")

    def browser_opened(self):
        try:
            with open(self.opened, encoding="utf-8") as file:
                return file.read().splitlines()
        except FileNotFoundError:
            return []


def install_recording_browser(home, opened, environment):
    """The desktop's default http(s) handler in this home: a script that
    writes down each address it is given, and the WebKit switches it
    inherited."""
    script = os.path.join(home, "record-browser.sh")
    with open(script, "w", encoding="utf-8") as file:
        file.write(f"#!/bin/sh\nenv | grep '^WEBKIT_' >> '{environment}'\nprintf '%s\\n' \"$@\" >> '{opened}'\n")
    os.chmod(script, 0o755)
    applications = os.path.join(home, "data", "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "quorvel-test-browser.desktop"), "w", encoding="utf-8") as file:
        file.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                   f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    config = os.path.join(home, "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w", encoding="utf-8") as file:
        file.write("[Default Applications]\nx-scheme-handler/http=quorvel-test-browser.desktop\n"
                   "x-scheme-handler/https=quorvel-test-browser.desktop\n")


def desk(options, page="windows.html"):
    class Context:
        def __enter__(self):
            self.home = tempfile.mkdtemp(prefix="quorvel-e2e-")
            self.display = VirtualDisplay().__enter__()
            try:
                self.server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                                           f"{options.fixtures}/{page}").__enter__()
            except BaseException:
                self.display.__exit__(None, None, None)
                raise
            self.desk = Desk(options, self.display, self.server, self.home)
            install_recording_browser(self.home, self.desk.opened, self.desk.browser_environment)
            return self.desk

        def __exit__(self, *exc):
            if self.desk.program is not None:
                self.desk.program.close()
            self.server.__exit__(*exc)
            self.display.__exit__(*exc)
            shutil.rmtree(self.home, ignore_errors=True)
    return Context()


class Unreachable:
    """Makes the reader page unreachable (each request's connection is
    dropped unanswered) and notes when each try arrived."""

    def __init__(self, server):
        self.server, self.tries = server, []

    def __enter__(self):
        def drop(_server):
            self.tries.append(time.monotonic())
            return 0, "", b""
        self.server.routes["/"] = drop
        return self

    def __exit__(self, *exc):
        self.server.routes.pop("/", None)


def check_waits(tries):
    """Each try waited at least as long as the schedule says after the one
    before: no faster loop than the timer."""
    wait = FIRST_WAIT
    for before, after in zip(tries, tries[1:]):
        # The wait starts only after the failure, so it can only be longer.
        check(after - before >= wait - 0.05, f"a retry after {after - before:.2f} s, before the {wait} s wait: {tries}")
        wait = min(wait * 2, CAP)


# ---------------------------------------------------------------- cases


def case_offline_start_recovers_by_itself(options):
    with desk(options, page="reader.html") as d:
        with Unreachable(d.server) as unreachable:
            d.start("--hidden")
            d.watch_window()
            wait_until(lambda: d.program.state().get("fallback") == "1", 30, "the fallback page")
            wait_until(lambda: len(unreachable.tries) >= 5, 60, "five tries of the reader page")
        reachable = time.monotonic()
        loaded = d.server.wait_loaded(timeout=CAP + 30)
        d.stop_watching()
        check_waits(unreachable.tries)
        # The timer's next try came within the capped wait, not at the next
        # show or action.
        recovered = loaded[0]["arrived"]
        check(recovered - reachable <= CAP + 20, f"recovered {recovered - reachable:.1f} s after the page came back")
        check(d.program.state().get("fallback") == "0", "the fallback page is still counted as shown")
        check(set(d.window_states) == {"unmapped"}, f"the window was shown: {set(d.window_states)}")
        check(loaded[0]["visibility"] == "hidden", f"the page loaded {loaded[0]['visibility']}")

        # Nothing retries once the page is up; hotkeys reach it.
        time.sleep(CAP / 2)
        check(len(d.server.of_kind("loaded")) == 1, "the reader page was loaded again")
        d.drive("keys", "ctrl+alt+p")
        wait_until(lambda: d.server.of_kind("toggle"), 15, "Ctrl+Alt+P to reach the page")
        check(d.program.window() == "unmapped", "Ctrl+Alt+P showed the window")


def case_action_starts_the_recovery(options):
    with desk(options, page="reader.html") as d:
        with Unreachable(d.server) as unreachable:
            d.start("--hidden")
            d.watch_window()
            # After the fourth try the timer waits the whole cap.
            wait_until(lambda: len(unreachable.tries) >= 4, 60, "four tries of the reader page")
            last_try = unreachable.tries[-1]
            # Its failure taken in: the timer waits now, no try is on its way.
            wait_until(lambda: d.program.state().get("retrying") == "0", 10, "the fourth try to fail")
        # From now on the page is served, and each request for it noted.
        requested = []
        page = open(f"{options.fixtures}/reader.html", "rb").read()

        def serve(_server):
            requested.append(time.monotonic())
            return 200, "text/html; charset=utf-8", page
        d.server.routes["/"] = serve
        d.drive("keys", "ctrl+alt+p")
        d.server.wait_loaded(timeout=CAP + 30)
        d.stop_watching()
        # The key's try, not the timer's: the timer waits the whole cap
        # after the last try failed.
        check(requested and requested[0] - last_try < CAP,
              f"the page was asked for {requested[0] - last_try:.1f} s after the last try: by the timer, not the key")
        check(set(d.window_states) == {"unmapped"}, f"the window was shown: {set(d.window_states)}")
        # The press over the fallback page had no effect; the next one has.
        time.sleep(0.5)
        check(not d.server.of_kind("toggle"), "the press over the fallback page reached the reader page")
        d.drive("keys", "ctrl+alt+p")
        wait_until(lambda: d.server.of_kind("toggle"), 15, "Ctrl+Alt+P to reach the page")
        check(len(d.server.of_kind("toggle")) == 1, f"toggles: {d.server.of_kind('toggle')}")


def case_popup_posts_back_to_its_opener(options):
    with desk(options) as d:
        port = options.port
        d.server.routes["/popup.html?user=7"] = (200, "text/html; charset=utf-8",
                                                 open(f"{options.fixtures}/popup.html", "rb").read())
        d.start()
        d.server.wait_loaded()
        d.program.command(f'page popUp("{READER.format(port=port)}popup.html?user=7")')
        wait_until(lambda: d.server.of_kind("armed"), 10, "the page to take the pop-up's address")
        d.click_page()
        popup = wait_until(lambda: d.server.of_kind("popup"), 20, "the pop-up to load")[0]["detail"]
        check(popup["opener"], "the pop-up has no window.opener")
        message = wait_until(lambda: d.server.of_kind("message"), 10, "the pop-up's message to its opener")[0]
        check(message["detail"] == {"data": "signed in ?user=7", "fromPopup": True}, f"message: {message}")

        # A window of ours, with the program's title and icon, beside the
        # Reader window, which kept its page.
        windows = wait_until(lambda: len(d.windows()) == 2 and all(s == "mapped" for s, _ in d.windows()) and
                             d.windows(), 10, "the pop-up window to show")
        check(windows[1][1] == "16 24 32 48 64 256", f"the pop-up's icon sizes: {windows[1][1]!r}")
        check(len(d.server.of_kind("loaded")) == 1, "the Reader window's page was loaded again")
        check(d.browser_opened() == [], f"the browser was started: {d.browser_opened()}")

        # The page closes it.
        d.program.command("page closePopup()")
        wait_until(lambda: len(d.windows()) == 1, 10, "the pop-up to close")
        d.program.command("page toggle()")
        wait_until(lambda: d.server.of_kind("toggle"), 10, "the Reader window's page to answer")


def case_blank_link_opens_in_the_default_browser(options):
    address = "https://help.example.test/articles/7?from=reader#top"
    with desk(options) as d:
        d.start()
        d.server.wait_loaded()
        d.program.command(f'page linkTo("{address}")')
        wait_until(lambda: d.server.of_kind("armed"), 10, "the page to take the link's address")
        d.click_page()
        opened = wait_until(d.browser_opened, 20, "the default browser to be started")
        check(opened == [address], f"the browser was given {opened}")
        # The program turns a WebKit renderer off for itself only.
        with open(d.browser_environment, encoding="utf-8") as file:
            inherited = set(file.read().splitlines())
        given = {f"{name}={value}" for name, value in d.program.env.items() if name.startswith("WEBKIT_")}
        check(inherited == given, f"the browser inherited {inherited - given} beyond what the program was given")
        time.sleep(1.0)
        check(len(d.windows()) == 1, f"a window opened: {d.windows()}")
        check(len(d.server.of_kind("loaded")) == 1, "the Reader window's page was replaced")
        check(d.browser_opened() == [address], f"the browser was started again: {d.browser_opened()}")


def case_other_schemes_open_nothing(options):
    with desk(options) as d:
        marker = os.path.join(d.home, "local-file.html")
        with open(marker, "w", encoding="utf-8") as file:
            file.write("<script>fetch('https://127.0.0.1:%d/record',{method:'POST',body:'{\"seq\":0,\"kind\":\"ran\"}'})"
                       "</script>" % options.port)
        ran = "javascript:fetch('/record',{method:'POST',body:JSON.stringify({seq:0,kind:'ran'})})"
        d.start()
        d.server.wait_loaded()
        for control in (f'linkTo("{ran}")', f'linkTo("file://{marker}")', f'popUp("{ran}")',
                        f'popUp("file://{marker}")'):
            armed = len(d.server.of_kind("armed"))
            d.program.command("page " + control)
            wait_until(lambda: len(d.server.of_kind("armed")) > armed, 10, f"the page to take {control}")
            d.click_page()
            time.sleep(1.5)
            check(len(d.windows()) == 1, f"{control}: a window opened: {d.windows()}")
            check(d.browser_opened() == [], f"{control}: the browser was started: {d.browser_opened()}")
            check(not d.server.of_kind("ran"), f"{control}: its script ran")
            check(len(d.server.of_kind("loaded")) == 1, f"{control}: the Reader window's page was replaced")
        d.program.command("page toggle()")
        wait_until(lambda: d.server.of_kind("toggle"), 10, "the Reader window's page to answer")


if __name__ == "__main__":
    sys.exit(run_case(globals(), ("--drive",)))
