"""Runs Windows test programs under Wine for the Python tests of this folder.

A WineSession starts programs in the build's Wine prefix (through
tools/wine_run.sh, on the X display in $DISPLAY), points their web view at
the WebView2 stand-in runtime, follows the record that the stand-in writes,
and ends whatever it started:

    from wine_session import WineSession

    with WineSession(wine_run=..., prefix=..., program=..., record=..., probe=...,
                     stand_in=...) as wine:
        wine.clear_record()
        first = wine.start()                     # the test program, no arguments
        wine.wait_for_state(lambda s: s["handover"] is not None)
        second = wine.start("--hidden")
        assert wine.wait_exit(second) == 0
        wine.wait_for_record(lambda r: r["event"] == "script")
        print(wine.probe("state"))               # window_probe's JSON answer

Programs are ended by their process id (the Wine loader execs into the
Windows process, so the id is the program's). Nothing here stops the Wine
server: other tests may be using the same prefix. kill_wineserver() exists for
a caller that owns the prefix alone.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time


def windows_path(path):
    """A Linux path as Wine programs name it (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check(condition, message):
    """Fails the test with `message` unless `condition` holds."""
    if not condition:
        raise AssertionError(message)


def shown(state):
    """window_probe state: the Reader window is on screen, not minimised."""
    reader = state["reader"]
    return reader is not None and reader["visible"] and not reader["minimized"]


def hidden(state):
    """window_probe state: the Reader window exists and is hidden."""
    return state["reader"] is not None and not state["reader"]["visible"]


class WineSession:
    def __init__(self, wine_run, prefix, program, record=None, probe=None, stand_in=None):
        self.wine_run = wine_run
        self.prefix = prefix
        self.program = program
        self.record = record
        self.probe_program = probe
        self.stand_in = stand_in
        self._started = []

    # -- environment --------------------------------------------------------

    def env(self):
        """The environment every Wine program of the session gets."""
        env = dict(os.environ)
        env.update(
            WINEPREFIX=self.prefix,
            WINEARCH="win64",
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
        )
        if self.stand_in:
            # The real WebView2 loader finds the stand-in as the runtime.
            env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = windows_path(self.stand_in)
            if self.record:
                env["QUORVEL_WEBVIEW2_STAND_IN_RECORD"] = windows_path(self.record)
        return env

    # -- programs -----------------------------------------------------------

    def start(self, *args, program=None, env=None, cwd=None):
        """Starts the test program (or `program`) with `args`; returns the Popen.

        Its standard output and error go to files (see output()): a pipe
        would stay open as long as the Wine server that the first program of
        a prefix starts, and that outlives the program."""
        log = tempfile.TemporaryFile()
        command = [self.wine_run, self.prefix, program or self.program, *args]
        process = subprocess.Popen(command, env=env or self.env(), stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, cwd=cwd)
        process.log = log
        self._started.append(process)
        return process

    @staticmethod
    def output(process):
        """What a started program wrote to its standard output and error so far."""
        process.log.seek(0)
        return process.log.read().decode("utf-8", "replace")

    def run(self, program, *args, timeout=60):
        """Runs a helper program to its end; returns (exit status, output text)."""
        process = self.start(*args, program=program)
        try:
            status = process.wait(timeout=timeout)
            return status, self.output(process)
        finally:
            self._started.remove(process)
            self.stop(process)

    def wait_exit(self, process, timeout=30):
        """The exit status, or None if the process still runs after `timeout` s."""
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, process):
        """Ends a started program by its process id and reaps it."""
        if process.poll() is None:
            try:
                os.kill(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.wait(timeout=30)
        process.log.close()

    def stop_all(self):
        for process in self._started:
            self.stop(process)
        self._started = []

    def kill_wineserver(self):
        """Stops this prefix's Wine server, and every program in the prefix."""
        wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        subprocess.run([wineserver, "-k"], env=self.env(), check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop_all()

    # -- windows ------------------------------------------------------------

    def probe(self, *args):
        """window_probe's answer (parsed JSON) to one command."""
        status, out = self.run(self.probe_program, *args)
        if not out.strip() and status != 0 and args[:1] in (("state",), ("message-box",)):
            # Wine now and then ends a program it has just started before any
            # of its code runs, printing nothing. These two commands only
            # look, so asking again changes nothing; a probe that printed
            # anything, or that acts, is taken as it answered.
            status, out = self.run(self.probe_program, *args)
        lines = [line for line in out.splitlines() if line.startswith("{")]
        if not lines:
            raise AssertionError(f"window_probe {' '.join(args)} answered nothing (status {status}): {out!r}")
        return json.loads(lines[-1])

    def wait_for_state(self, predicate, timeout=30, interval=0.2):
        """Polls `window_probe state` until predicate(state) holds; returns that state."""
        deadline = time.monotonic() + timeout
        state = None
        while time.monotonic() < deadline:
            state = self.probe("state")
            if predicate(state):
                return state
            time.sleep(interval)
        raise AssertionError(f"window state never matched within {timeout} s; last: {state}")

    def wait_until_running(self, process, timeout=60):
        """Waits for the hand-over window, the last thing a first copy makes
        before its window and setup; fails if `process` ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise AssertionError(f"the program ended with {process.returncode} before it was running")
            state = self.probe("state")
            if state["handover"] is not None and state["reader"] is not None:
                return state
            time.sleep(0.2)
        raise AssertionError(f"the program was not running within {timeout} s")

    # -- the stand-in's record ----------------------------------------------

    def clear_record(self):
        """Empties the record file; call before starting the program."""
        os.makedirs(os.path.dirname(self.record), exist_ok=True)
        with open(self.record, "w", encoding="utf-8"):
            pass

    def record_lines(self):
        """Every complete record so far, as parsed JSON objects."""
        try:
            with open(self.record, "r", encoding="utf-8") as file:
                text = file.read()
        except FileNotFoundError:
            return []
        complete = text[: text.rfind("\n") + 1]
        return [json.loads(line) for line in complete.splitlines() if line]

    def records(self, event):
        """Every record of one kind so far."""
        return [entry for entry in self.record_lines() if entry.get("event") == event]

    def wait_for_record(self, predicate, timeout=30, interval=0.1):
        """Waits for the first record matching predicate; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for entry in self.record_lines():
                if predicate(entry):
                    return entry
            time.sleep(interval)
        raise AssertionError(f"no matching record within {timeout} s; have: {self.record_lines()}")


RUNTIME_KEY = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"


def register_webview2_runtime(wine, registered=True):
    """Registers (or forgets) a machine-wide WebView2 Runtime in the prefix's
    registry as its installer does, for the MSI package's launch condition."""
    if registered:
        status, out = wine.run("reg", "add", "HKLM\\" + RUNTIME_KEY, "/v", "pv", "/d", "120.0.0.0", "/f")
        check(status == 0, f"could not register the runtime: {out}")
    else:
        wine.run("reg", "delete", "HKLM\\" + RUNTIME_KEY, "/f")


def run_case_from_command_line(cases, option_names):
    """The main program of a test script: runs the case named on the command
    line with the options `option_names` (all required; those of a
    WineSession among them) in a session, and prints what the started
    programs wrote when it fails. Returns the exit status."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(cases))
    for name in option_names:
        parser.add_argument("--" + name, required=True)
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("DISPLAY is not set")
        return 1
    with WineSession(options.wine_run, options.prefix, options.program, record=options.record,
                     probe=options.probe, stand_in=options.stand_in) as wine:
        try:
            state = wine.probe("state")
            check(state["handover"] is None, f"another copy of the program already runs in this prefix: {state}")
            cases[options.case](wine, options)
        except AssertionError as failure:
            print("FAIL:", failure)
            for process in wine._started:
                print("--- output of", process.args[2:3], "---\n" + wine.output(process))
            return 1
    print("ok")
    return 0
