#!/usr/bin/env python3
"""End-to-end cases for what keeps the Reader window on the reader page: a
fixture page, served on the reader page's origin (https://127.0.0.1:<port>)
and on another one (https://localhost:<port>, the same server), that leads
the window elsewhere, starts downloads and points it at other schemes. The
desktop's handlers for http(s), mailto and a made-up scheme are recording
scripts of the program's home."""

import os
import sys
import time
import urllib.parse

from harness import check, run_case, wait_until
from page_windows_e2e import desk

READER = "https://127.0.0.1:{port}"
ELSEWHERE = "https://localhost:{port}"
MADE_UP = "made-up-scheme"


def install_recording_mail_program(home):
    """The desktop's handler for mailto: and for a made-up scheme: a script
    that writes down each address it is given. The http(s) handler stays
    the recording browser."""
    opened = os.path.join(home, "desktop-opened.txt")
    script = os.path.join(home, "record-desktop.sh")
    with open(script, "w", encoding="utf-8") as file:
        file.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{opened}'\n")
    os.chmod(script, 0o755)
    with open(os.path.join(home, "data", "applications", "quorvel-test-desktop.desktop"), "w",
              encoding="utf-8") as file:
        file.write("[Desktop Entry]\nType=Application\nName=Test mail program\n"
                   f"Exec={script} %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/{MADE_UP};\n"
                   "NoDisplay=true\n")
    with open(os.path.join(home, "config", "mimeapps.list"), "a", encoding="utf-8") as file:
        file.write("x-scheme-handler/mailto=quorvel-test-desktop.desktop\n"
                   f"x-scheme-handler/{MADE_UP}=quorvel-test-desktop.desktop\n")
    return opened


def lines_of(path):
    try:
        with open(path, encoding="utf-8") as file:
            return file.read().splitlines()
    except FileNotFoundError:
        return []


class Page:
    """The fixture page in the Reader window, its origins, and what the
    desktop was handed."""

    def __init__(self, d, options):
        self.d, self.port = d, options.port
        self.reader = READER.format(port=self.port)
        self.elsewhere = ELSEWHERE.format(port=self.port)
        self.desktop = install_recording_mail_program(d.home)

    def start(self):
        self.d.start()
        self.loaded_on(self.reader)

    def loads(self, origin=None):
        return [r for r in self.d.server.of_kind("loaded") if origin is None or r["origin"] == origin]

    def loaded_on(self, origin, path=None, count=1):
        return wait_until(lambda: len([r for r in self.loads(origin) if path is None or r["path"] == path]) >= count,
                          30, f"a page to load on {origin}{path or ''}")

    def arm(self, control):
        """Points the page's link with a bridge call, then clicks it."""
        armed = len(self.d.server.of_kind("armed"))
        self.d.program.command("page " + control)
        wait_until(lambda: len(self.d.server.of_kind("armed")) > armed, 10, f"the page to take {control}")
        self.d.click_page()

    def read_text(self, text):
        self.d.program.command("text " + text.encode("utf-8").hex())

    def texts(self, origin):
        return [r["detail"] for r in self.d.server.of_kind("readText") if r["origin"] == origin]

    def check_text_reaches_only_the_reader(self, text, path):
        """A selection read now reaches the reader page at `path` and no
        other origin."""
        self.read_text(text)
        arrived = wait_until(lambda: [r for r in self.d.server.of_kind("readText") if r["detail"] == text], 15,
                             f"{text!r} to reach a page")
        check([(r["origin"], r["path"]) for r in arrived] == [(self.reader, path)], f"{text!r} reached {arrived}")

    def check_text_reaches_no_one(self, text):
        self.read_text(text)
        # The call is a no-op; give a wrong one the time to arrive.
        time.sleep(1.5)
        stolen = [r for r in self.d.server.of_kind("readText") if r["detail"] == text]
        check(stolen == [], f"{text!r} reached {stolen}")

    def check_page_stayed(self):
        """The reader page is the one document loaded, it still answers, and
        no fallback page stands in for it."""
        toggles = len(self.d.server.of_kind("toggle"))
        self.d.program.command("page toggle()")
        answered = wait_until(lambda: self.d.server.of_kind("toggle")[toggles:], 10, "the reader page to answer")
        check([r["origin"] for r in answered] == [self.reader], f"toggle reached {answered}")
        check(len(self.loads()) == 1, f"the page was loaded again: {self.loads()}")
        check(self.d.program.state().get("fallback") == "0", "the fallback page was shown")


def quoted(address):
    return urllib.parse.quote(address, safe="")


# ---------------------------------------------------------------- cases


def case_link_to_another_site_opens_in_the_browser(options):
    with desk(options, page="hostile.html") as d:
        page = Page(d, options)
        page.start()
        address = f"{page.elsewhere}/articles/7?from=reader#top"
        page.arm(f'follow("{address}")')
        opened = wait_until(d.browser_opened, 20, "the default browser to be started")
        check(opened == [address], f"the browser was given {opened}")
        time.sleep(1.0)
        check(page.loads(page.elsewhere) == [], f"the other site loaded in the window: {page.loads(page.elsewhere)}")
        page.check_page_stayed()
        page.check_text_reaches_only_the_reader("after the link", "/")
        check(d.browser_opened() == [address], f"the browser was started again: {d.browser_opened()}")


def case_sign_in_by_redirects_comes_back_and_the_bridge_stays_silent_meanwhile(options):
    with desk(options, page="hostile.html") as d:
        page = Page(d, options)
        callback = f"{page.reader}/signed-in?code=1"
        # The reader page's sign-in redirects to another site, which asks the
        # user something (a page of its own), then redirects back.
        d.server.routes["/sign-in"] = (302, "", f"{page.elsewhere}/idp?next={quoted(page.elsewhere + '/continue')}"
                                       .encode())
        d.server.routes["/continue"] = (302, "", callback.encode())
        page.start()
        page.arm(f'follow("{page.reader}/sign-in")')
        page.loaded_on(page.elsewhere, "/idp")
        # The other site defines the bridge object too: it hears nothing.
        page.check_text_reaches_no_one("a selection for the reader only")
        d.program.command("page toggle()")
        time.sleep(1.0)
        check(d.server.of_kind("toggle") == [], f"toggle reached {d.server.of_kind('toggle')}")

        # The user goes on on the other site's page; its redirect brings the
        # window back to the reader page.
        d.click_page()
        page.loaded_on(page.reader, "/signed-in")
        page.check_text_reaches_only_the_reader("back from signing in", "/signed-in")
        check(d.browser_opened() == [], f"the browser was started: {d.browser_opened()}")


def case_script_navigation_away_silences_the_bridge(options):
    with desk(options, page="hostile.html") as d:
        page = Page(d, options)
        page.start()
        back = f"{page.reader}/back"
        d.program.command(f'page goTo("{page.elsewhere}/away?next={quoted(back)}")')
        page.loaded_on(page.elsewhere, "/away")
        page.check_text_reaches_no_one("a selection for the reader only")
        # A link the user follows back to the reader page loads in the window.
        d.click_page()
        page.loaded_on(page.reader, "/back")
        page.check_text_reaches_only_the_reader("back by a link", "/back")
        check(d.browser_opened() == [], f"the browser was started: {d.browser_opened()}")


def saved_files(home, names):
    found = []
    for folder, _, files in os.walk(home):
        found += [os.path.join(folder, f) for f in files if any(f.startswith(name) for name in names)]
    return found


def case_downloads_are_never_saved(options):
    with desk(options, page="hostile.html") as d:
        page = Page(d, options)
        program_bytes = b"MZ" + b"\0" * 4096
        d.server.routes["/files/setup.exe"] = (200, "application/x-msdownload", program_bytes)
        d.server.routes["/files/install.sh"] = (200, "application/x-sh", b"#!/bin/sh\necho installed\n")
        page.start()
        names = ("setup.exe", "install.sh", "notes.txt")
        expected = []
        for control, address in (('follow("{}")', f"{page.reader}/files/setup.exe"),
                                 ('download("{}", "install.sh")', f"{page.reader}/files/install.sh")):
            page.arm(control.format(address))
            expected.append(address)
            wait_until(lambda: d.browser_opened() == expected, 20, f"the browser to be given {address}")
        # Made in the page, it has no address another program could fetch.
        page.arm('blobDownload("notes.txt")')
        time.sleep(2.0)
        check(d.browser_opened() == expected, f"the browser was given {d.browser_opened()}")
        check(saved_files(d.home, names) == [], f"saved: {saved_files(d.home, names)}")
        page.check_page_stayed()
        page.check_text_reaches_only_the_reader("after the downloads", "/")


def case_mail_goes_to_the_desktop_and_the_page_stays(options):
    with desk(options, page="hostile.html") as d:
        page = Page(d, options)
        page.start()
        address = "mailto:help@example.test?subject=Reading"
        page.arm(f'follow("{address}")')
        wait_until(lambda: lines_of(page.desktop) == [address], 20, "the mail program to be given the address")
        # The test build tries a lost page again after 1 s: long enough to
        # see a fallback page come and go.
        time.sleep(3.0)
        page.check_page_stayed()
        check(d.browser_opened() == [], f"the browser was started: {d.browser_opened()}")
        page.check_text_reaches_only_the_reader("after the mail", "/")


def case_other_schemes_and_the_local_one_are_refused(options):
    with desk(options, page="hostile.html") as d:
        page = Page(d, options)
        d.server.routes["/script.js"] = (200, "text/javascript", b"void 0;\n")
        page.start()
        for control in (f'follow("{MADE_UP}://open?x=1")', 'follow("quorvel://local/index.html")'):
            page.arm(control)
            time.sleep(3.0)  # past the test build's first retry
            page.check_page_stayed()
        for address in (f"{MADE_UP}://open?by=script", "quorvel://local/"):
            d.program.command(f'page goTo("{address}")')
            wait_until(lambda: [r for r in d.server.of_kind("leaving") if r["detail"] == address], 10,
                       f"the page to go to {address}")
            time.sleep(3.0)
            page.check_page_stayed()
        # Nor do the page's own requests reach the program's local content;
        # a request the page may make is answered as ever.
        for address, answer in (("quorvel://local/index.html", "refused"), (f"{page.reader}/script.js", "answered")):
            results = len(d.server.of_kind("scriptLoad"))
            d.program.command(f'page loadScript("{address}")')
            result = wait_until(lambda: d.server.of_kind("scriptLoad")[results:], 10, f"the page's request for {address}")
            check([r["detail"] for r in result] == [answer], f"{address}: {result}")
        check(lines_of(page.desktop) == [], f"the desktop was handed {lines_of(page.desktop)}")
        check(d.browser_opened() == [], f"the browser was started: {d.browser_opened()}")
        # The hotkeys' way to the page still works.
        toggles = len(d.server.of_kind("toggle"))
        d.drive("keys", "ctrl+alt+p")
        wait_until(lambda: len(d.server.of_kind("toggle")) > toggles, 15, "Ctrl+Alt+P to reach the page")


if __name__ == "__main__":
    sys.exit(run_case(globals(), ("--drive",)))
