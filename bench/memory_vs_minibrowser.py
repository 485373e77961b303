#!/usr/bin/env python3
"""Memory of our whole process tree next to WebKit's MiniBrowser on the same page.

Serves the demonstration reader page (examples/reader) on loopback, starts
MiniBrowser and our program side by side, each on an Xvfb display of its own,
and sums PSS (from /proc/<pid>/smaps_rollup) over each program's process tree:
the UI process, WebKit's web and network processes and anything else they
started. Figures are taken once the page has loaded and painted, and again
after our window has been hidden the way a user hides it (a close request, as
a window manager's close button sends it) for --hidden-seconds, while
MiniBrowser's window stays as it is. CPU time of each tree over both periods
is printed too.

PSS shares each page among every process that maps it, so programs measured
in the same run lower each other's figures a little (shared libraries); USS
(private pages only) does not depend on that and is printed beside it.

Prints figures only: a missed goal is not an error; the exit status is
non-zero only when nothing could be measured.

Usage: memory_vs_minibrowser.py --program build/bin/quorvel-read-demo --probe build/bin/x11_probe
                                [--port 47100] [--hidden-seconds 600] [--baseline OTHER_BUILD/bin/quorvel-read-demo]
"""

import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import startup_vs_minibrowser as startup  # noqa: E402  (shared Xvfb and process helpers)

ROOT = Path(__file__).resolve().parent.parent
GOAL_LOADED = 0.75
GOAL_HIDDEN = 0.6
OUR_TITLE = "Quorvel Read"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Added to the page (as a file of its own: the page's policy allows scripts
# from its own origin only). Reports once a frame holding the page has been
# painted. With data-animate it also keeps an element spinning, as a reading
# page's progress animation would, and reports the frame rate every second;
# with data-read it starts a reading once the page has loaded.
REPORT_SCRIPT = b"""
"use strict";
(function () {
  const who = document.currentScript.dataset.who;
  const report = (path) => fetch(path + (path.includes("?") ? "&" : "?") + "who=" + who,
                                 {cache: "no-store"}).catch(() => {});
  const animate = document.currentScript.dataset.animate === "1";
  const read = document.currentScript.dataset.read === "1";
  addEventListener("load", () => {
    requestAnimationFrame(() => requestAnimationFrame(() => report("/loaded")));
    // A reading, started as the desktop program starts one.
    if (read && window.quorvelDesktop) {
      window.quorvelDesktop.readText("The quick brown fox jumps over the lazy dog. ".repeat(200));
    }
  });
  if (!animate) return;
  const dot = document.createElement("div");
  dot.textContent = "\\u25CF";
  dot.style.display = "inline-block";
  dot.style.fontSize = "40px";
  document.body.prepend(dot);
  dot.animate([{transform: "rotate(0deg)"}, {transform: "rotate(360deg)"}], {duration: 1000, iterations: Infinity});
  let frames = 0;
  const tick = () => { frames += 1; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  setInterval(() => { report("/frames?n=" + frames); frames = 0; }, 1000);
})();
"""


class Site:
    """What the server saw, per program (the `who` each page names)."""

    def __init__(self, page_dir, animate, read):
        self.page_dir = Path(page_dir)
        self.animate = animate
        self.read = read
        self.lock = threading.Lock()
        self.loaded = {}
        self.frames = {}

    def index(self, who):
        html = (self.page_dir / "index.html").read_bytes()
        tag = (f'<script src="/bench-report.js" data-who="{who}" '
               f'data-animate="{int(self.animate)}" data-read="{int(self.read)}"></script>\n</body>').encode()
        return html.replace(b"</body>", tag, 1)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        site = self.server.site
        path, _, query = self.path.partition("?")
        params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        who = params.get("who", "")
        if path in ("/", "/index.html"):
            # Each program loads the same address; the one started last is
            # the one asking (programs are started one at a time).
            self._reply(200, "text/html; charset=utf-8", site.index(self.server.starting))
        elif path == "/bench-report.js":
            self._reply(200, "text/javascript", REPORT_SCRIPT)
        elif path == "/loaded":
            with site.lock:
                site.loaded.setdefault(who, time.monotonic())
            self._reply(204, None, b"")
        elif path == "/frames":
            with site.lock:
                site.frames.setdefault(who, []).append((time.monotonic(), int(params.get("n", "0"))))
            self._reply(204, None, b"")
        else:
            name = path.lstrip("/")
            file = site.page_dir / name
            if "/" in name or not file.is_file():
                self._reply(404, "text/plain", b"not found\n")
                return
            types = {".css": "text/css", ".js": "text/javascript", ".html": "text/html; charset=utf-8"}
            self._reply(200, types.get(file.suffix, "application/octet-stream"), file.read_bytes())

    def _reply(self, status, content_type, body):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, site):
        super().__init__(("127.0.0.1", port), Handler)
        self.site = site
        self.starting = ""


def children_by_parent():
    tree = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        fields = stat[stat.rindex(")") + 2:].split()
        tree.setdefault(int(fields[1]), []).append(int(entry.name))
    return tree


def process_tree(root):
    tree = children_by_parent()
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(tree.get(pid, []))
    return found


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def memory_kib(pid):
    """(PSS, USS) in KiB, or None when the process is gone."""
    values = {}
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            key, _, rest = line.partition(":")
            if key in ("Pss", "Private_Clean", "Private_Dirty"):
                values[key] = int(rest.split()[0])
    except (OSError, ValueError):
        return None
    if "Pss" not in values:
        return None
    return values["Pss"], values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


def cpu_seconds(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    # utime + stime, and cutime + cstime: what the children that have ended
    # and been waited for used. Without the latter, a child that ends between
    # two snapshots (the updater's fetch process) takes its time out of the
    # tree's sum, which can then go down.
    return sum(int(field) for field in fields[11:15]) / CLOCK_TICKS


class Program:
    def __init__(self, label, argv, display, scratch):
        self.label = label
        self.argv = argv
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)
        self.env.pop("WAYLAND_DISPLAY", None)
        # A fresh profile, and a runtime folder of its own so two builds of
        # ours do not meet as one single instance.
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                     "XDG_RUNTIME_DIR"):
            path = Path(scratch, label.replace(" ", "-"), name.lower())
            path.mkdir(parents=True, mode=0o700)
            self.env[name] = str(path)
        self.log = open(Path(scratch, label.replace(" ", "-") + ".log"), "wb")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def snapshot(self):
        """{process name: (PSS, USS)} in KiB over the tree, and its CPU seconds."""
        rows, cpu = {}, 0.0
        for pid in process_tree(self.proc.pid):
            values = memory_kib(pid)
            cpu += cpu_seconds(pid)
            if values is None:
                continue
            name = "UI process" if pid == self.proc.pid else process_name(pid)
            pss, uss = rows.get(name, (0, 0))
            rows[name] = (pss + values[0], uss + values[1])
        return rows, cpu

    def stop(self):
        if self.proc is not None:
            startup.stop_process(self.proc)
        self.log.close()


def probe(probe_path, display, verb):
    result = subprocess.run([probe_path, verb, OUR_TITLE], env=dict(os.environ, DISPLAY=display),
                            capture_output=True, text=True, timeout=10)
    return result.stdout.strip()


def wait_loaded(site, program, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        with site.lock:
            if program.label in site.loaded:
                return True
        if program.proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def mib(kib):
    return f"{kib / 1024:7.1f}"


def total(rows, index):
    return sum(v[index] for v in rows.values())


def frame_rate(site, label, since, until):
    with site.lock:
        counts = [n for at, n in site.frames.get(label, []) if since < at <= until]
    return sum(counts) / len(counts) if counts else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--program", required=True, help="our executable; it loads http://127.0.0.1:<port>/")
    parser.add_argument("--probe", required=True, help="x11_probe from the test build (closes our window)")
    parser.add_argument("--port", type=int, default=47100, help="loopback port our executable is built with")
    parser.add_argument("--baseline", help="another build of ours, measured in the same run (e.g. before a change)")
    parser.add_argument("--hidden-seconds", type=float, default=600.0, help="time our window stays hidden (600)")
    parser.add_argument("--visible-seconds", type=float, default=10.0,
                        help="time after the page loaded before the first figures (10)")
    parser.add_argument("--animate", action="store_true",
                        help="keep an element spinning in the page and report its frame rate")
    parser.add_argument("--read", action="store_true",
                        help="start a reading of a long text in the page once it has loaded")
    parser.add_argument("--page", default=str(ROOT / "examples" / "reader"), help="folder of the page to serve")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for a page load (60)")
    parser.add_argument("--minibrowser", default=startup.MINIBROWSER, help="MiniBrowser executable")
    args = parser.parse_args()

    url = f"http://127.0.0.1:{args.port}/"
    wanted = [("MiniBrowser", [args.minibrowser, url]), ("ours", [os.path.abspath(args.program)])]
    if args.baseline:
        wanted.append(("baseline", [os.path.abspath(args.baseline)]))
    for label, argv in wanted + [("x11_probe", [args.probe])]:
        if not (os.path.isfile(argv[0]) and os.access(argv[0], os.X_OK)):
            print(f"cannot measure: {label} executable not found: {argv[0]}", file=sys.stderr)
            return 2

    site = Site(args.page, args.animate, args.read)
    try:
        server = Server(args.port, site)
    except OSError as error:
        print(f"cannot measure: port {args.port} on 127.0.0.1 is not free: {error}", file=sys.stderr)
        return 2
    threading.Thread(target=server.serve_forever, daemon=True).start()

    displays, programs = [], []
    scratch = tempfile.TemporaryDirectory(prefix="qv-membench-")
    try:
        for label, argv in wanted:
            xvfb, display = startup.start_xvfb()
            if xvfb is None:
                print(f"cannot measure: {display}", file=sys.stderr)
                return 2
            displays.append(xvfb)
            programs.append(Program(label, argv, display, scratch.name))

        print(f"Memory of the process tree, {url}, page {args.page}"
              f"{' with an animation' if args.animate else ''}{', reading' if args.read else ''}; hidden for {args.hidden_seconds:g} s")
        # One at a time, so the server knows whose page it serves.
        for program in programs:
            server.starting = program.label
            program.start()
            if not wait_loaded(site, program, args.timeout):
                print(f"cannot measure: {program.label} did not load the page", file=sys.stderr)
                print(startup.tail(program.log.name), file=sys.stderr)
                return 1
        server.starting = ""

        start_cpu = {p.label: p.snapshot()[1] for p in programs}
        visible_from = time.monotonic()
        time.sleep(args.visible_seconds)
        visible_until = time.monotonic()
        loaded = {p.label: p.snapshot() for p in programs}

        ours = [p for p in programs if p.label != "MiniBrowser"]
        for program in ours:
            probe(args.probe, program.display, "close")
        time.sleep(1)
        for program in ours:
            state = probe(args.probe, program.display, "state")
            if state not in ("unmapped", "absent"):
                print(f"cannot measure: {program.label}'s window is {state!r} after the close request",
                      file=sys.stderr)
                return 1
        hidden_from = time.monotonic()
        hidden_cpu = {p.label: p.snapshot()[1] for p in programs}
        remaining = args.hidden_seconds - 1
        while remaining > 0:
            step = min(60.0, remaining)
            time.sleep(step)
            remaining -= step
            if remaining > 0:
                line = "  ".join(f"{p.label} {mib(total(p.snapshot()[0], 0)).strip()}" for p in programs)
                print(f"  {args.hidden_seconds - remaining:5.0f} s hidden: PSS MiB {line}", flush=True)
        hidden = {p.label: p.snapshot() for p in programs}
        hidden_until = time.monotonic()
        for program in ours:
            if probe(args.probe, program.display, "state") not in ("unmapped", "absent"):
                print(f"note: {program.label}'s window did not stay hidden", file=sys.stderr)
    finally:
        for program in programs:
            program.stop()
        for xvfb in displays:
            startup.stop_process(xvfb)
        server.shutdown()
        server.server_close()
        scratch.cleanup()

    for label, title in (("loaded", f"after the page loaded (+{args.visible_seconds:g} s)"),
                         ("hidden", f"after {args.hidden_seconds:g} s with our window hidden "
                                    "(MiniBrowser's still shown)")):
        figures = loaded if label == "loaded" else hidden
        print(f"\n{title}: MiB by process (PSS / USS)")
        names = []
        for program in programs:
            for name in figures[program.label][0]:
                if name not in names:
                    names.append(name)
        print(f"  {'process':<22}" + "".join(f"{p.label:>22}" for p in programs))
        for name in names:
            cells = ""
            for program in programs:
                value = figures[program.label][0].get(name)
                cells += f"{'-':>22}" if value is None else f"{mib(value[0])} / {mib(value[1])}".rjust(22)
            print(f"  {name:<22}{cells}")
        cells = "".join(f"{mib(total(figures[p.label][0], 0))} / {mib(total(figures[p.label][0], 1))}".rjust(22)
                        for p in programs)
        print(f"  {'whole tree':<22}{cells}")

    print("\nCPU seconds of the tree (user + system)")
    for program in programs:
        shown = loaded[program.label][1] - start_cpu[program.label]
        behind = hidden[program.label][1] - hidden_cpu[program.label]
        line = (f"  {program.label:<12} {shown:6.2f} s over {visible_until - visible_from:.0f} s loaded, "
                f"{behind:6.2f} s over {hidden_until - hidden_from:.0f} s hidden")
        if args.animate:
            fps_shown = frame_rate(site, program.label, visible_from, visible_until)
            fps_hidden = frame_rate(site, program.label, hidden_from, hidden_until)
            line += (f"; animation frames/s {'-' if fps_shown is None else f'{fps_shown:.1f}'} loaded, "
                     f"{'-' if fps_hidden is None else f'{fps_hidden:.1f}'} hidden")
        print(line)

    print("\nratios of the whole tree's PSS to MiniBrowser's")
    reference = {k: total(v["MiniBrowser"][0], 0) for k, v in (("loaded", loaded), ("hidden", hidden))}
    for program in ours:
        for key, goal in (("loaded", GOAL_LOADED), ("hidden", GOAL_HIDDEN)):
            figures = loaded if key == "loaded" else hidden
            ratio = total(figures[program.label][0], 0) / reference[key]
            verdict = "goal met" if ratio <= goal else "goal missed"
            print(f"  {program.label:<9} {key:<7} {ratio:.2f}  (goal <= {goal}): {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
