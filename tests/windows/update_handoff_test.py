"""An update from start to finish on the Wine desktop: the installed test
build checks a loopback HTTPS endpoint over WinHTTP, downloads and verifies
a package signed at test time, hands over to its installer, and the
installer puts the new program in place and starts it again, hidden. The
new copy removes the folder the update wrote the installer to, and no
other.

    update_handoff_test.py --wine-run <wine_run.sh> --prefix <prefix>
        --setup <quorvel-read-setup.exe> --probe <window_probe.exe>
        --record <stand-in record file> --stand-in <WebView2 stand-in folder>
        --post-message <post_message.exe>
        --root-tool <test_root_certificate.exe> --make-pki <make_test_pki.sh>
        --pki <folder> --minisign-key <key> --release-tool <make_release.py>
        [--kind nsis|msi|machine-policy|user-policy --msi <0.1.1 .msi>]

nsis: installed by quorvel-read-setup.exe, updated by it with
"/P /UPDATE /R /ARGS --hidden", with the self-update policy present under
HKLM and HKCU but 0 (on). The others leave updates to the administrator:
the copy asks the endpoint nothing, although it offers 0.1.2, and "Check
for updates" tells the page who updates it. msi: installed from the MSI
package, for the whole machine. machine-policy, user-policy: installed by
quorvel-read-setup.exe, with the policy value 1 under HKLM or HKCU; once
the test deletes it, the next "Check for updates" asks the endpoint again.

The endpoint is https://localhost:47130/ (compiled into the test build); the
test CA goes into the prefix's Root store for the run only.
"""

import argparse
import glob
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

from wine_session import WineSession, check, register_webview2_runtime, windows_path

PORT = 47130
TRAY = ("QuorvelReadTrayWindow", "Quorvel Read tray")
WM_COMMAND, CHECK_FOR_UPDATES, QUIT = 0x0111, 7, 8
NOTIFY = "window.quorvelDesktop && window.quorvelDesktop.notify("
UPDATING = NOTIFY + '"Updating Quorvel Read to version 0.1.2\u2026")'
ADMINISTRATOR = NOTIFY + '"Quorvel Read gets its updates from this computer\'s administrator.")'
UP_TO_DATE = NOTIFY + '"Quorvel Read is up to date.")'
POLICY_KEY = {"machine": "HKLM\\Software\\Policies\\Quorvel\\Quorvel Read",
              "user": "HKCU\\Software\\Policies\\Quorvel\\Quorvel Read"}
POLICY_VALUE = "DisableSelfUpdate"
# Named as the update's folders are, but made by no update.
DECOY = "quorvel-read-update-00000000deadbeef"


class Endpoint:
    """After `silent_checks` answers of "no update", the manifest `offers`
    times (None: always), then "no update"; the packages by path; every
    request seen."""

    def __init__(self, manifest, packages, pki, silent_checks=0, offers=1):
        self.manifest, self.packages = manifest, packages
        self.silent_checks, self.offers = silent_checks, offers
        self.requests = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                endpoint.requests.append((self.path, dict(self.headers)))
                if self.path == "/latest.json":
                    manifests = sum(1 for path, _ in endpoint.requests if path == "/latest.json")
                    offered = manifests - endpoint.silent_checks
                    if offered >= 1 and (endpoint.offers is None or offered <= endpoint.offers):
                        self.answer(200, endpoint.manifest, "application/json")
                    else:
                        self.answer(204, b"", None)
                elif self.path in endpoint.packages:
                    self.answer(200, endpoint.packages[self.path], "application/octet-stream")
                else:
                    self.answer(404, b"", None)

            def answer(self, status, body, kind):
                self.send_response(status)
                if kind:
                    self.send_header("Content-Type", kind)
                if status != 204:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def paths(self):
        return [path for path, _ in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def running_copies(prefix):
    """Linux process ids of Wine processes running the installed program in this prefix."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                argv = file.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as file:
                environ = file.read().split(b"\0")
        except OSError:
            continue
        if b"WINEPREFIX=" + prefix.encode() not in environ:
            continue
        if any(arg.lower().endswith(b"quorvel read\\quorvel-read.exe") for arg in argv):
            found.append((int(entry), [a.decode("utf-8", "replace") for a in argv if a]))
    return found


def sign_release(options, folder, package, name, platforms):
    """Adds `package`, served as /`name`, to the release's manifest; its bytes."""
    subprocess.run([sys.executable, options.release_tool, "--package", package, "--version", "0.1.2",
                    "--secret-key", options.minisign_key, "--url", f"https://localhost:{PORT}/{name}",
                    *[arg for key in platforms for arg in ("--platform", key)], "--out",
                    os.path.join(folder, "release")], check=True, stdout=subprocess.DEVNULL)
    with open(package, "rb") as file:
        return file.read()


def temporary_folders(prefix):
    """The users' temporary folders (%TEMP%) in the prefix, where Wine and
    Windows put them."""
    return [path for pattern in ("drive_c/users/*/Temp", "drive_c/users/*/AppData/Local/Temp")
            for path in glob.glob(os.path.join(prefix, pattern))]


def update_folders(prefix):
    """The folders named as an update's in the prefix's temporary folders."""
    return [path for temp in temporary_folders(prefix) for path in glob.glob(os.path.join(temp, "quorvel-read-update-*"))
            if os.path.basename(path) != DECOY]


def wait_until(condition, message, timeout=120, interval=0.3):
    deadline = time.monotonic() + timeout
    while not condition():
        check(time.monotonic() < deadline, message())
        time.sleep(interval)


def set_policy(wine, scope, value):
    """The self-update policy value in `scope` ("machine", "user"); None deletes it."""
    if value is None:
        wine.run("reg", "delete", POLICY_KEY[scope], "/v", POLICY_VALUE, "/f")
        return
    status, out = wine.run("reg", "add", POLICY_KEY[scope], "/v", POLICY_VALUE, "/t", "REG_DWORD", "/d", str(value),
                           "/f")
    check(status == 0, f"could not set the policy under {scope}: {out}")


def check_from_tray(wine, options):
    status, out = wine.run(options.post_message, *TRAY, str(WM_COMMAND), str(CHECK_FOR_UPDATES), "0")
    check(status == 0, f"post_message failed: {out}")


def administered_copy(wine, options, installed, endpoint):
    """A copy an administrator updates: no request at start or from the tray,
    the page told who updates it, the program left as it was."""
    before = os.stat(installed).st_ctime_ns
    wine.clear_record()
    program = wine.start("--hidden", program=installed)
    wine.wait_for_record(lambda r: r.get("event") == "navigation_completed", timeout=60)
    check_from_tray(wine, options)
    wine.wait_for_record(lambda r: r.get("event") == "script" and r.get("text") == ADMINISTRATOR, timeout=60)
    wine.wait_for_state(lambda s: s["reader"] is not None and s["reader"]["visible"], timeout=30)
    # Time for a check that should not come.
    time.sleep(3)
    check(endpoint.paths() == [], f"requests: {endpoint.paths()}")
    told = [r["text"] for r in wine.records("script")]
    check(told == [ADMINISTRATOR], f"page calls: {told}")
    check(program.poll() is None, f"the program ended with {program.poll()}")
    check(os.stat(installed).st_ctime_ns == before, "the installed program was changed")
    check(not update_folders(options.prefix), f"an installer was written: {update_folders(options.prefix)}")
    return program


def main():
    parser = argparse.ArgumentParser()
    for name in ("wine-run", "prefix", "setup", "probe", "record", "stand-in", "post-message", "root-tool", "make-pki",
                 "pki",
                 "minisign-key", "release-tool"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--kind", choices=("nsis", "msi", "machine-policy", "user-policy"), default="nsis")
    parser.add_argument("--msi")
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("DISPLAY is not set")
        return 1
    msi = options.kind == "msi"
    if msi and not options.msi:
        print("--msi is needed for", options.kind)
        return 1
    policy_scope = {"machine-policy": "machine", "user-policy": "user"}.get(options.kind)
    subprocess.run(["sh", options.make_pki, options.pki], check=True)

    folder = tempfile.mkdtemp(prefix="quorvel-win-update-")
    endpoint = None
    temp_folders = temporary_folders(options.prefix)
    decoys = [os.path.join(temp, DECOY) for temp in temp_folders]
    with WineSession(options.wine_run, options.prefix, options.setup, record=options.record,
                     probe=options.probe, stand_in=options.stand_in) as wine:
        ca = windows_path(os.path.join(options.pki, "ca.pem"))
        status, out = wine.run(options.root_tool, "add", ca)
        check(status == 0, f"could not add the test CA: {out}")
        try:
            # The release: our installer, signed with the key the test build
            # trusts.
            packages = {}
            setup = os.path.join(folder, "quorvel-read-setup.exe")
            shutil.copy2(options.setup, setup)
            packages["/quorvel-read-setup.exe"] = sign_release(options, folder, setup, "quorvel-read-setup.exe",
                                                               ["windows-x86_64-nsis", "windows-x86_64"])
            expected_package = "/quorvel-read-setup.exe"
            with open(os.path.join(folder, "release", "latest.json"), "rb") as file:
                manifest = file.read()

            # Installed the ordinary way first, so the update goes over a copy
            # that runs from the installed folder.
            if msi:
                register_webview2_runtime(wine)
                status, out = wine.run("msiexec", "/i", windows_path(options.msi), "/quiet", timeout=180)
                check(status == 0, f"the quiet MSI install failed ({status}): {out}")
                installed = glob.glob(os.path.join(options.prefix, "drive_c/Program Files/Quorvel Read/"
                                                   "quorvel-read.exe"))
            else:
                status, out = wine.run(options.setup, "/S", timeout=120)
                check(status == 0, f"the silent install failed ({status}): {out}")
                installed = glob.glob(os.path.join(options.prefix, "drive_c/users/*/AppData/Local/Programs/"
                                                   "Quorvel Read/quorvel-read.exe"))
            check(len(installed) == 1, f"installed program: {installed}")
            # The installers keep the packaged file's time, but writing the
            # file changes its status time.
            before = os.stat(installed[0]).st_ctime_ns
            check(temp_folders, "the prefix has no temporary folder")
            # What an earlier run of a test left in this prefix.
            for leftover in update_folders(options.prefix):
                shutil.rmtree(leftover, ignore_errors=True)
            for decoy in decoys:
                os.makedirs(decoy, exist_ok=True)
                with open(os.path.join(decoy, "quorvel-read-setup.exe"), "wb") as file:
                    file.write(b"MZ not the update's")

            if options.kind != "nsis":
                if policy_scope:
                    set_policy(wine, policy_scope, 1)
                # The endpoint offers 0.1.2 at every request; for the policy
                # kinds nothing, so that the check once allowed only answers.
                endpoint = Endpoint(manifest, packages, options.pki, offers=0 if policy_scope else None)
                program = administered_copy(wine, options, installed[0], endpoint)
                if policy_scope:
                    # Read at each check: deleted, the next one asks the endpoint.
                    set_policy(wine, policy_scope, None)
                    wine.clear_record()
                    check_from_tray(wine, options)
                    wine.wait_for_record(lambda r: r.get("event") == "script" and r.get("text") == UP_TO_DATE,
                                         timeout=60)
                    check(endpoint.paths() == ["/latest.json"], f"requests: {endpoint.paths()}")
                status, out = wine.run(options.post_message, *TRAY, str(WM_COMMAND), str(QUIT), "0")
                check(status == 0, f"post_message failed: {out}")
                status = wine.wait_exit(program, timeout=60)
                check(status == 0, f"quit ended the program with {status}")
                return finish(decoys)
            # Present but 0: self-update stays on.
            set_policy(wine, "machine", 0)
            set_policy(wine, "user", 0)

            endpoint = Endpoint(manifest, packages, options.pki)
            wine.clear_record()
            first = wine.start("--hidden", program=installed[0])
            # The check at start finds 0.1.2, installs it and ends this copy.
            status = wine.wait_exit(first, timeout=120)
            check(status == 0, f"the updating copy ended with {status}: {wine.output(first)}; "
                               f"requests {endpoint.paths()}")
            check(endpoint.paths()[:2] == ["/latest.json", expected_package], f"requests: {endpoint.paths()}")
            accept = [headers.get("Accept") for path, headers in endpoint.requests]
            check(accept[:2] == ["application/json", "application/octet-stream"], f"Accept headers: {accept}")
            # The page was told, through its web view, before the copy ended.
            told = [r["text"] for r in wine.records("script")]
            check(told == [UPDATING], f"page calls: {told}")
            # Its web view was closed, and its browser process had let go of
            # the profile folder, before it ended (the new copy, which may be
            # up already, records from its own environment on).
            events = [r["event"] for r in wine.record_lines()]
            starts = [i for i, event in enumerate(events) if event == "environment"]
            updating_copy = events[:starts[1]] if len(starts) > 1 else events
            check("close" in updating_copy and
                  "browser_process_exited" in updating_copy[updating_copy.index("close"):],
                  f"record of the updating copy: {updating_copy}")

            # The installer replaces the program and starts it again, hidden.
            deadline = time.monotonic() + 180
            copies = []
            while not copies:
                check(time.monotonic() < deadline, "the installer did not start the program again")
                copies = running_copies(options.prefix)
                time.sleep(0.3)
            check(len(copies) == 1 and copies[0][1][-1] == "--hidden",
                  f"started again as {copies}, not with exactly --hidden")
            check(os.stat(installed[0]).st_ctime_ns != before, "the installed program was not replaced")
            check(os.path.isfile(os.path.join(os.path.dirname(installed[0]), "WebView2Loader.dll")),
                  "the update left no WebView2 loader beside the program")
            wine.wait_for_state(lambda s: s["handover"] is not None and s["reader"] is not None, timeout=60)
            wine.wait_for_record(lambda r: r.get("event") == "navigate", timeout=60)
            # Its own check at start is told there is nothing new.
            deadline = time.monotonic() + 60
            while endpoint.paths().count("/latest.json") < 2:
                check(time.monotonic() < deadline, f"the new copy did not check: {endpoint.paths()}")
                time.sleep(0.2)
            time.sleep(1.0)
            state = wine.probe("state")
            check(state["reader"] is not None and not state["reader"]["visible"],
                  f"the new copy shows its window: {state}")
            check(endpoint.paths().count(expected_package) == 1, f"requests: {endpoint.paths()}")
            # The new copy removes the folder the installer was written to.
            wait_until(lambda: not update_folders(options.prefix),
                       lambda: f"the update's folder is left: {update_folders(options.prefix)}", timeout=90)

            # Ended the ordinary way: the tray's quit entry.
            status, out = wine.run(options.post_message, *TRAY, str(WM_COMMAND), str(QUIT), "0")
            check(status == 0, f"post_message failed: {out}")
            deadline = time.monotonic() + 30
            while running_copies(options.prefix):
                check(time.monotonic() < deadline, "the new copy did not quit")
                time.sleep(0.2)
            return finish(decoys)
        except AssertionError as failure:
            print("FAIL:", failure)
            return 1
        finally:
            # A copy left running by a failed check.
            for pid, _ in running_copies(options.prefix):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for scope in ("machine", "user"):
                set_policy(wine, scope, None)
            if endpoint:
                endpoint.close()
            if msi:
                wine.run("msiexec", "/x", windows_path(options.msi), "/quiet", timeout=180)
                register_webview2_runtime(wine, registered=False)
            for decoy in decoys:
                shutil.rmtree(decoy, ignore_errors=True)
            wine.run(options.root_tool, "remove", ca)
            shutil.rmtree(folder, ignore_errors=True)


def finish(decoys):
    """The folder no update made is still there, as it was."""
    for decoy in decoys:
        with open(os.path.join(decoy, "quorvel-read-setup.exe"), "rb") as file:
            check(file.read() == b"MZ not the update's", f"{decoy} was changed")
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
