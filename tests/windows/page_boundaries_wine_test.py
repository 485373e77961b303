"""What keeps the Reader window on the reader page under Wine: the stand-in
runtime's page navigates its main frame (NavigationStarting, with redirects)
and starts downloads (DownloadStarting) as a line of a file tells it; the
test build's default browser writes down what it is handed.

    page_boundaries_wine_test.py <case> --wine-run <wine_run.sh> --prefix <prefix>
        --program <quorvel-read-test.exe> --probe <window_probe.exe>
        --record <stand-in record file> --stand-in <stand-in folder>
        --post-message <post_message.exe>
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_wine_test import MENU, PREFIX, WM_COMMAND, post_to_tray, scripts  # noqa: E402
from webview_wine_test import (ASK_FOR_WINDOW, CAP, FALLBACK_URL, READER_URL, STAND_IN, navigations,  # noqa: E402
                               opened_in_browser, settled, start, wait_loaded)
from wine_session import check, run_case_from_command_line, windows_path  # noqa: E402

PAGE_ACTION = 0x8000 + 5  # WM_APP + 5, wParam: the line of the page actions
TOGGLE = PREFIX + "toggle()"


class Page:
    """The program with a stand-in page that does the lines of `actions`."""

    def __init__(self, wine, options, actions, windows=()):
        self.wine, self.options, self.actions = wine, options, actions
        self.folder = tempfile.mkdtemp(prefix="quorvel-page-")
        path = os.path.join(self.folder, "actions.txt")
        with open(path, "w", encoding="utf-8") as file:
            file.write("\n".join(actions) + "\n")
        self.browser = os.path.join(self.folder, "browser.txt")
        env = wine.env()
        env["QUORVEL_WEBVIEW2_STAND_IN_PAGE_ACTIONS"] = windows_path(path)
        env["QUORVEL_TEST_BROWSER_RECORD"] = windows_path(self.browser)
        if windows:
            requests = os.path.join(self.folder, "windows.txt")
            with open(requests, "w", encoding="utf-8") as file:
                file.write("\n".join(windows) + "\n")
            env["QUORVEL_WEBVIEW2_STAND_IN_WINDOWS"] = windows_path(requests)
        self.program = start(wine, "--hidden", env=env)
        wait_loaded(wine, READER_URL)

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def act(self, index):
        """The page does line `index`; returns the records it caused."""
        before = len(self.wine.record_lines())
        status, out = self.wine.run(self.options.post_message, *STAND_IN, str(PAGE_ACTION), str(index), "0")
        check(status == 0, f"post_message to the stand-in failed ({status}): {out}")
        words = self.actions[index].split()
        navigation = words[0] == "navigate"
        addresses = words[2:] if navigation else words[1:]
        # A navigation ends with the completion of its last address, or of
        # the one the host cancelled; a download or a request once it was
        # handled.
        done, field = {"navigate": ("navigation_completed", "url"), "download": ("download", "uri"),
                       "popup-download": ("download", "uri"), "request": ("subresource", "url")}[words[0]]
        deadline = time.monotonic() + 30
        while True:
            caused = self.wine.record_lines()[before:]
            if any(r.get("event") == done and r.get(field) in addresses for r in caused):
                return caused
            check(time.monotonic() < deadline, f"{self.actions[index]}: never done: {caused}")
            time.sleep(0.1)

    def toggles(self):
        return scripts(self.wine).count(TOGGLE)

    def check_bridge(self, reaches):
        """Play / pause from the tray: its script reaches the page or not."""
        before = self.toggles()
        post_to_tray(self.wine, self.options, (WM_COMMAND, MENU["play"], 0))
        if reaches:
            deadline = time.monotonic() + 30
            while self.toggles() == before:
                check(time.monotonic() < deadline, f"toggle() never reached the page: {scripts(self.wine)}")
                time.sleep(0.1)
        else:
            settled()
            check(self.toggles() == before, f"toggle() was run in another site's page: {scripts(self.wine)}")


def starts(records):
    return [(r["url"], r["cancelled"]) for r in records if r.get("event") == "navigation_starting"]


def case(actions, windows=()):
    """Runs a case with a page doing `actions` and asking for `windows`."""
    def wrap(function):
        def run(wine, options):
            page = Page(wine, options, actions, windows)
            try:
                function(wine, page)
                check(page.program.poll() is None, "the program ended")
            finally:
                page.close()
        run.__name__ = function.__name__
        return run
    return wrap


LINK = "https://help.example.test/articles/7?from=reader#top"


@case([f"navigate 1 {LINK}", f"navigate 1 {READER_URL}library"])
def link_to_another_site_opens_in_the_browser(wine, page):
    caused = page.act(0)
    check(starts(caused) == [(LINK, True)], f"the link was not stopped: {caused}")
    check(opened_in_browser(page.browser) == [LINK], f"the browser got {opened_in_browser(page.browser)}")
    page.check_bridge(reaches=True)
    # A link on the reader page's own origin loads in the window.
    caused = page.act(1)
    check(starts(caused) == [(f"{READER_URL}library", False)], f"the reader page's link: {caused}")
    page.check_bridge(reaches=True)
    check(opened_in_browser(page.browser) == [LINK], f"the browser got {opened_in_browser(page.browser)}")


SIGN_IN = "https://accounts.example.test/idp?state=4"


@case([f"navigate 1 {READER_URL}sign-in {SIGN_IN}",
       f"navigate 1 https://accounts.example.test/continue {READER_URL}signed-in?code=1",
       "navigate 0 https://elsewhere.example.test/away",
       f"navigate 1 {READER_URL}back"])
def bridge_silent_away_from_the_reader_origin(wine, page):
    # A sign-in through another site by a redirect stays in the window...
    caused = page.act(0)
    check(starts(caused) == [(f"{READER_URL}sign-in", False), (SIGN_IN, False)], f"the sign-in: {caused}")
    # ... and the bridge says nothing to that site.
    page.check_bridge(reaches=False)
    # The user's click there, and the redirect back, load in the window.
    caused = page.act(1)
    check([cancelled for _, cancelled in starts(caused)] == [False, False], f"the way back: {caused}")
    page.check_bridge(reaches=True)

    # The page's own script takes the window to another site: silent there.
    caused = page.act(2)
    check(starts(caused) == [("https://elsewhere.example.test/away", False)], f"the script's navigation: {caused}")
    page.check_bridge(reaches=False)
    page.act(3)
    page.check_bridge(reaches=True)
    check(opened_in_browser(page.browser) == [], f"the browser got {opened_in_browser(page.browser)}")


SETUP = f"{READER_URL}files/setup.exe"


POPUP_SETUP = "https://accounts.example.test/files/tool.exe"


@case([f"download {SETUP}", "download blob:https://127.0.0.1:47101/5d0c", "download data:application/x-sh,echo",
       f"popup-download {POPUP_SETUP}"], windows=["1 signin 400x500 https://accounts.example.test/sign-in"])
def downloads_are_never_saved(wine, page):
    for index in range(3):
        page.act(index)
    downloads = [(r["uri"], r["saved"]) for r in wine.records("download")]
    check(all(not saved for _, saved in downloads) and len(downloads) == 3, f"downloads: {downloads}")
    check(opened_in_browser(page.browser) == [SETUP], f"the browser got {opened_in_browser(page.browser)}")
    page.check_bridge(reaches=True)
    # A pop-up of the page (a sign-in window) hands its downloads over too.
    status, out = wine.run(page.options.post_message, *STAND_IN, str(ASK_FOR_WINDOW), "0", "0")
    check(status == 0, f"post_message to the stand-in failed ({status}): {out}")
    wait_loaded(wine, "https://accounts.example.test/sign-in")
    page.act(3)
    check(wine.records("download")[-1] == {"event": "download", "uri": POPUP_SETUP, "saved": False},
          f"the pop-up's download: {wine.records('download')}")
    check(opened_in_browser(page.browser) == [SETUP, POPUP_SETUP], f"the browser got {opened_in_browser(page.browser)}")


MAIL = "mailto:help@example.test?subject=Reading"
REFUSED = ["made-up-scheme://open?x=1", "ms-settings:network", "file:///C:/windows/win.ini",
           FALLBACK_URL, f"{FALLBACK_URL}index.html"]


@case([f"navigate 1 {MAIL}", f"navigate 0 {MAIL}&by=script"] + [f"navigate 1 {a}" for a in REFUSED] +
      [f"navigate 0 {a}" for a in REFUSED] + [f"request {FALLBACK_URL}index.html"])
def mail_and_other_schemes_keep_the_page(wine, page):
    for index, line in enumerate(page.actions[:-1]):
        caused = page.act(index)
        check([cancelled for _, cancelled in starts(caused)] == [True], f"{line}: {caused}")
    # The page's own request for the local content is answered, with
    # nothing: only the program's fallback page gets it.
    answer = [r["response"] for r in page.act(len(page.actions) - 1) if r.get("event") == "subresource"]
    check(len(answer) == 1 and answer[0] is not None and answer[0]["status"] == 403 and answer[0]["body"] == "",
          f"the page's request for the local content: {answer}")
    # Mail went to the desktop's handler once, on the user's click.
    check(opened_in_browser(page.browser) == [MAIL], f"the desktop got {opened_in_browser(page.browser)}")
    # No fallback page, no reload, not then and not later: the page the
    # reader had is still there, and still answers.
    settled(CAP + 1)
    check(navigations(wine) == [READER_URL], f"the window was loaded again: {navigations(wine)}")
    check(wine.records("response") == [] and wine.records("reload") == [],
          f"the local content was served or the page reloaded: {wine.record_lines()}")
    page.check_bridge(reaches=True)


CASES = {f.__name__: f for f in (link_to_another_site_opens_in_the_browser, bridge_silent_away_from_the_reader_origin,
                                  downloads_are_never_saved, mail_and_other_schemes_keep_the_page)}


def main():
    return run_case_from_command_line(CASES, ("wine-run", "prefix", "program", "probe", "record", "stand-in",
                                              "post-message"))


if __name__ == "__main__":
    sys.exit(main())
