#!/usr/bin/env python3
"""End-to-end cases for the shell: the real program under Xvfb, its reader
page served over HTTPS on loopback, every bridge call the page receives
recorded."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import (Failure, Program, ReaderServer, VirtualDisplay, check, own_session_environment,
                     program_behind_launcher, run_case, session, wait_until)

# ---------------------------------------------------------------- cases


def case_start_visibility(options):
    table = [
        ([], "mapped"),
        (["--hidden"], "unmapped"),
        (["--x", "--hidden", "y"], "unmapped"),
        (["--Hidden"], "mapped"),
        (["-hidden"], "mapped"),
        (["--hidden=1"], "mapped"),
    ]
    for args, expected in table:
        with session(options, args) as (program, server):
            loaded = server.wait_loaded()
            state = wait_until(lambda: program.window() == expected and program.window(), 10,
                               f"window to be {expected} with {args}")
            check(state == expected, f"{args}: window {state}, expected {expected}")
            if expected == "unmapped":
                # It exists and its page loaded behind the hidden window.
                check(loaded[0]["visibility"] == "hidden", f"{args}: page saw {loaded[0]['visibility']}")
            else:
                check(program.probe("size") == "480 760", f"{args}: size {program.probe('size')}")
                hints = program.probe("hints")
                check(hints == "min 360 480 max 0 0", f"{args}: size hints {hints}")
                icon = program.probe("icon")
                check(icon == "16 24 32 48 64 256", f"{args}: window icon sizes {icon!r}")


def case_close_hides(options):
    with session(options) as (program, server):
        server.wait_loaded()
        wait_until(lambda: program.window() == "mapped", 10, "window to show")
        program.probe("close")
        wait_until(lambda: program.window() == "unmapped", 10, "window to hide on close")
        time.sleep(0.5)
        check(program.process.poll() is None, "the program ended on close")
        program.command("page toggle()")
        wait_until(lambda: server.calls(), 10, "toggle() to reach the hidden page")
        check(program.window() == "unmapped", "a page call showed the window")
        program.command("show")
        wait_until(lambda: program.window() == "mapped", 10, "window to come back")
        check(len(server.of_kind("loaded")) == 1, "showing the window reloaded the page")


def case_hidden_page_keeps_its_pace(options):
    # A reading is paced by page timers and must go on behind the hidden
    # window. Held to WebKit's pace for hidden pages, 20 ticks of the
    # page's 100 ms interval take some 14 s; at their own pace 2 s, a little
    # more on a busy machine.
    table = [
        ("started hidden", ["--hidden"], False),
        ("shown, then closed", [], True),
    ]
    for name, args, close in table:
        with session(options, args, page="timers.html") as (program, server):
            server.wait_loaded()
            if close:
                wait_until(lambda: program.window() == "mapped", 10, f"{name}: window to show")
                program.probe("close")
            wait_until(lambda: program.window() == "unmapped", 10, f"{name}: window to be hidden")

            def hidden_batches():
                batches = [r["detail"] for r in server.of_kind("ticks") if r["detail"]["hidden"]]
                return batches[:2] if len(batches) >= 2 else None
            for batch in wait_until(hidden_batches, 60, f"{name}: two batches of ticks behind the hidden window"):
                check(batch["spanMs"] < 8000,
                      f"{name}: {batch['count']} ticks of {batch['periodMs']} ms took {batch['spanMs']:.0f} ms hidden")
            check(program.window() == "unmapped", f"{name}: the window showed")


def case_worker_calls_in_order(options):
    with session(options, ["--hidden"]) as (program, server):
        server.wait_loaded()
        # One worker: its calls reach the page while the window is still
        # hidden, and only then is the window shown.
        program.command("calls 5")
        wait_until(lambda: program.window() == "mapped", 10, "the worker's show")
        wait_until(lambda: len(server.calls()) == 5, 10, "five calls")
        calls = server.calls()
        check([c["detail"] for c in calls] == [f"c-{i}" for i in range(5)], f"order: {calls}")
        check(all(c["visibility"] == "hidden" for c in calls), f"a call came after the show: {calls}")

        # Many workers at once: each one's calls in its own order.
        program.command("burst 4 25")
        wait_until(lambda: len(server.calls()) == 105, 15, "105 calls")
        per_thread = {}
        for call in server.calls()[5:]:
            tag, index = call["detail"].rsplit("-", 1)
            per_thread.setdefault(tag, []).append(int(index))
        check(sorted(per_thread) == ["t0", "t1", "t2", "t3"], f"threads seen: {sorted(per_thread)}")
        for tag, indexes in per_thread.items():
            check(indexes == list(range(25)), f"{tag} out of order: {indexes}")


def case_text_reaches_page_unchanged(options):
    texts = [
        "",
        'She said "hi" \\o/ and left',
        "line one\r\nline two\ttabbed\x00nul\x01\x1f\x7f",
        "emoji \U0001F600\U0001F469\u200D\U0001F4BB and \u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD",
        "separators \u2028 and \u2029 </script><!--",
        "  spaces around  ",
    ]
    with session(options, ["--hidden"]) as (program, server):
        server.wait_loaded()
        for text in texts:
            program.command("text " + text.encode("utf-8").hex())
        wait_until(lambda: len(server.calls()) == len(texts), 10, "every text")
        received = [c["detail"] for c in server.calls()]
        for sent, got in zip(texts, received):
            check(sent == got, f"sent {sent!r}, page got {got!r}")


def case_missing_bridge_is_silent(options):
    with session(options, ["--hidden"], page="no_bridge.html") as (program, server):
        server.wait_loaded()
        for call in ["toggle()", "stop()", 'readText("x")', 'notify("n")']:
            program.command("page " + call)
        program.command("calls 2")
        wait_until(lambda: program.window() == "mapped", 10, "the window to show")
        time.sleep(1.0)
        check(not server.of_kind("error"), f"the page saw errors: {server.of_kind('error')}")


def case_no_native_channel(options):
    with session(options, ["--hidden"]) as (program, server):
        loaded = server.wait_loaded()
        channels = loaded[0]["detail"]["channels"]
        check(channels == [], f"the page found a way to native code: {channels}")


def case_fallback_then_retry(options):
    # Nothing listens on the reader page's port: the fallback page is shown.
    with VirtualDisplay() as display:
        program = Program(options, display)
        try:
            program.wait_line(lambda line: line == "ready", 30)
            wait_until(lambda: program.state().get("fallback") == "1", 30, "the fallback page")
            check(program.window() == "mapped", "the window is not shown over the fallback page")
            with ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/reader.html") as server:
                program.probe("close")
                wait_until(lambda: program.window() == "unmapped", 10, "window to hide")
                program.command("show")
                try:
                    server.wait_loaded()
                except Failure:
                    raise Failure(f"no reload; the server saw {server.requests}, the program {program.state()}")
                wait_until(lambda: program.state().get("fallback") == "0", 10, "the reader page to replace the fallback")
                program.command("page toggle()")
                wait_until(lambda: server.calls(), 10, "a call to reach the reader page")
        finally:
            program.close()


def case_impostor_certificate_refused(options):
    with VirtualDisplay() as display:
        with ReaderServer(options.port, f"{options.pki}/impostor.pem", f"{options.pki}/impostor.key",
                          f"{options.fixtures}/reader.html") as server:
            program = Program(options, display, ["--hidden"])
            try:
                program.wait_line(lambda line: line == "ready", 30)
                wait_until(lambda: program.state().get("fallback") == "1", 30, "the fallback page")
                check(not server.of_kind("loaded"), "a page behind an untrusted certificate ran")
            finally:
                program.close()


def case_exit_status(options):
    with session(options, ["--hidden"]) as (program, server):
        server.wait_loaded()
        program.command("exit 0")
        check(program.process.wait(10) == 0, f"exit status {program.process.returncode}")
    # No display to open: the start-up failure message and status 101. A
    # session of its own (no display, no bus, a runtime folder where no copy
    # runs), so a copy running for the same user is never handed the start.
    home = tempfile.mkdtemp(prefix="quorvel-e2e-")
    try:
        env = own_session_environment(home)
        result = subprocess.run([options.program], env=env, capture_output=True, text=True, timeout=30)
        check(result.returncode == 101, f"exit status {result.returncode} without a display")
        check(result.stderr.startswith("Quorvel Read failed to start: "), f"stderr: {result.stderr!r}")

        # A launcher whose program is missing says which file it looked for.
        launcher = os.path.join(home, "bin", os.path.basename(options.program))
        os.makedirs(os.path.dirname(launcher))
        shutil.copy2(options.program, launcher)
        result = subprocess.run([launcher, "--play-pause"], env=env, capture_output=True, text=True, timeout=30)
        missing = program_behind_launcher(launcher)
        check(result.returncode == 101, f"exit status {result.returncode} without the program behind the launcher")
        check(result.stderr == f"Quorvel Read failed to start: cannot run {missing}: No such file or directory\n",
              f"stderr: {result.stderr!r}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def case_restart_keeps_arguments(options):
    with session(options, ["--hidden", "extra"]) as (program, server):
        server.wait_loaded()
        pid = program.process.pid
        program.command("restart")
        # The same process image starts over: its control channel greets
        # again and the page loads a second time, still behind a hidden window.
        program.wait_line(lambda line: line == "ready", 30)
        server.wait_loaded(2)
        check(program.process.pid == pid and program.process.poll() is None, "the program did not start again")
        check(program.window() == "unmapped", "--hidden was lost on restart")


if __name__ == "__main__":
    sys.exit(run_case(globals()))
