#!/usr/bin/env python3
"""The Debian package from end to end: made by CPack from the install rules,
refused for a program with the placeholder update key, installed into this
machine with dpkg, its files, menu entry and metainfo checked, the installed
program started through its launcher on a virtual display of its own (its
tray menu's "Start at login" writing an entry that runs /usr/bin/quorvel-read,
a desktop action handed over), then removed with nothing left behind.

The test installs into the real /usr, so it needs root, takes a machine-wide
lock so that two runs never meet, and removes the package again whatever
happens; a run that was killed outright is cleaned up by the next one.
"""

import argparse
import fcntl
import glob
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from harness import Failure, VirtualDisplay, check, program_behind_launcher, wait_until  # noqa: E402
from status_notifier_e2e import AUTOSTART, Host, Watcher, layout_rows, pump_until  # noqa: E402

PACKAGE = "quorvel-read"
LOCK = "/run/lock/quorvel-read-package-test.lock"
# Present while this test has the package installed.
MARKER = "/run/lock/quorvel-read-package-test.installed"
DESKTOP = "/usr/share/applications/app.quorvelread.desktop"
METAINFO = "/usr/share/metainfo/app.quorvelread.metainfo.xml"
# Icon folder -> pixel size of the PNG in it.
ICON_SIZES = {f"{n}x{n}": n for n in (16, 24, 32, 48, 64, 128, 256)} | {"128x128@2": 256}
LAUNCHER = "/usr/bin/quorvel-read"
PROGRAM = "/usr/libexec/quorvel-read/quorvel-read"
FILES = {LAUNCHER, PROGRAM, DESKTOP, METAINFO, "/usr/share/icons/hicolor/scalable/apps/quorvel-read.svg"} | {
    f"/usr/share/icons/hicolor/{folder}/apps/quorvel-read.png" for folder in ICON_SIZES}
ACTIONS = {
    "read-selection": ("Read selected text", "quorvel-read --read-selection"),
    "read-screen": ("Read my screen", "quorvel-read --read-screen"),
    "play-pause": ("Play / pause", "quorvel-read --play-pause"),
    "stop": ("Stop reading", "quorvel-read --stop"),
}


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def make_package(options, launcher, name):
    """CPack over the package rules for the program behind `launcher`:
    (status, output, .deb or None)."""
    tree = os.path.join(options.work, name)
    shutil.rmtree(tree, ignore_errors=True)
    configured = run(["cmake", "-S", os.path.join(options.source, "tests", "package", "project"), "-B", tree,
                      "-G", "Ninja", f"-DQUORVEL_SOURCE_DIR={options.source}",
                      f"-DQUORVEL_PACKAGE_PROGRAM={program_behind_launcher(launcher)}",
                      f"-DQUORVEL_PACKAGE_LAUNCHER={launcher}", f"-DQUORVEL_PACKAGE_VERSION={options.version}"])
    check(configured.returncode == 0, f"the packaging project did not configure:\n{configured.stderr}")
    made = run(["cpack", "-G", "DEB"], cwd=tree)
    debs = glob.glob(os.path.join(tree, "*.deb"))
    return made.returncode, made.stdout + made.stderr, debs[0] if len(debs) == 1 else None


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def check_package_contents(options, deb):
    check(field(deb, "Package") == PACKAGE, "wrong package name")
    check(field(deb, "Version") == options.version, f"version {field(deb, 'Version')!r}, not {options.version}")
    depends = field(deb, "Depends")
    # Computed by dpkg-shlibdeps from what the program links, never written by hand...
    for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libgcrypt20"):
        check(library in depends, f"Depends lacks {library}: {depends}")
    # ...but for what the updater's fetch process opens at run time, which no tool can see.
    for library in ("libcurl4 (>= 7.87.0)", "libssl3"):
        check(library in depends, f"Depends lacks {library}: {depends}")
    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = {line.split()[-1].lstrip(".") for line in listing if not line.startswith("d")}
    check(files == FILES, f"the package holds {sorted(files)}, expected {sorted(FILES)}")
    for path in (LAUNCHER, PROGRAM):
        line = [line for line in listing if line.endswith(path)][0]
        check(line.startswith("-rwxr-xr-x"), f"{path} is not executable: {line}")


def installed_status():
    result = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE])
    return result.stdout.strip() if result.returncode == 0 else "not known"


def dpkg(*arguments):
    """dpkg, waiting out another dpkg or apt run on the machine."""
    deadline = time.monotonic() + 180
    while True:
        result = run(["dpkg", *arguments], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        locked = result.returncode != 0 and "lock" in result.stderr
        if not locked or time.monotonic() > deadline:
            return result
        time.sleep(2)


def remove_package():
    removed = dpkg("-r", PACKAGE)
    check(removed.returncode == 0, f"dpkg -r failed:\n{removed.stdout}{removed.stderr}")
    if os.path.exists(MARKER):
        os.unlink(MARKER)


def parse_desktop_entry(path):
    groups, group = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            group = groups.setdefault(line[1:-1], {})
        else:
            key, _, value = line.partition("=")
            group[key] = value
    return groups


def png_size(path):
    with open(path, "rb") as file:
        header = file.read(24)
    check(header[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    return struct.unpack(">II", header[16:24])


def check_installed_files():
    check(installed_status() == "install ok installed", f"package status {installed_status()!r}")
    for path in FILES:
        check(os.path.isfile(path), f"{path} was not installed")
    for path in (LAUNCHER, PROGRAM):
        check(os.access(path, os.X_OK), f"{path} is not executable")

    validated = run(["desktop-file-validate", DESKTOP])
    check(validated.returncode == 0 and not validated.stdout.strip(),
          f"desktop-file-validate: {validated.stdout}{validated.stderr}")
    entry = parse_desktop_entry(DESKTOP)
    main = entry["Desktop Entry"]
    check(main.get("Name") == "Quorvel Read" and main.get("Icon") == "quorvel-read" and main.get("Comment"),
          f"the menu entry's name, icon or comment: {main}")
    check("Utility" in main.get("Categories", "").split(";"), f"categories {main.get('Categories')!r}")
    check(main.get("Actions", "").rstrip(";").split(";") == list(ACTIONS), f"actions {main.get('Actions')!r}")
    for action, (name, command) in ACTIONS.items():
        group = entry.get(f"Desktop Action {action}", {})
        check((group.get("Name"), group.get("Exec")) == (name, command), f"desktop action {action}: {group}")

    # --no-net: the validator would otherwise try the addresses it names.
    validated = run(["appstreamcli", "validate", "--no-net", "--pedantic", METAINFO])
    check(validated.returncode == 0, f"appstreamcli validate: {validated.stdout}{validated.stderr}")

    for folder, pixels in ICON_SIZES.items():
        size = png_size(f"/usr/share/icons/hicolor/{folder}/apps/quorvel-read.png")
        check(size == (pixels, pixels), f"the {folder} icon is {size[0]}x{size[1]}")


def check_installed_program_runs(options):
    home = tempfile.mkdtemp(prefix="quorvel-package-")
    # The reader page and the update endpoint are remote; every request is
    # sent to a closed port on loopback instead, so the fallback page shows.
    nowhere = "http://127.0.0.1:9"
    # Start-at-login entries go to folders of the test's own, never to the
    # machine's /etc/xdg/autostart (this test runs as root).
    machine = os.path.join(home, "machine")
    os.makedirs(os.path.join(machine, "autostart"))
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_CONFIG_DIRS=machine,
                       XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run",
                       NO_AT_BRIDGE="1", http_proxy=nowhere, https_proxy=nowhere, HTTP_PROXY=nowhere,
                       HTTPS_PROXY=nowhere, ALL_PROXY=nowhere, all_proxy=nowhere, no_proxy="", NO_PROXY="")
    environment.pop("WAYLAND_DISPLAY", None)
    os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700)
    # A panel's side of the tray on the private session bus this test runs on.
    watcher = Watcher()
    try:
        with VirtualDisplay() as display:
            environment["DISPLAY"] = display.name
            errors = open(os.path.join(home, "stderr"), "w+")
            program = subprocess.Popen(["quorvel-read"], env=dict(environment, PATH="/usr/bin:/bin"),
                                       stdout=subprocess.DEVNULL, stderr=errors)
            try:
                def window_state():
                    if program.poll() is not None:
                        errors.seek(0)
                        raise Failure(f"the installed program ended with {program.returncode}: {errors.read()}")
                    return run([options.probe, "state", "Quorvel Read"], env=environment).stdout.strip()

                wait_until(lambda: window_state() == "mapped", 60, "the installed program's window")
                # The launcher gave its process to the program.
                executable = os.readlink(f"/proc/{program.pid}/exe")
                check(executable == PROGRAM, f"the program runs as {executable}")

                # "Start at login" from the tray menu writes an entry that
                # runs the command in /usr/bin.
                host = Host(watcher.wait_registered())
                menu = host.properties()["Menu"]
                host.click(menu, layout_rows(host.layout(menu))[AUTOSTART][0])
                entry = os.path.join(machine, "autostart", "app.quorvelread.desktop")
                pump_until(lambda: os.path.exists(entry), 10, "the start-at-login entry")
                with open(entry, encoding="utf-8") as file:
                    text = file.read()
                check(f'Exec="{LAUNCHER}" --hidden' in text.splitlines(), f"the start-at-login entry says:\n{text}")

                # A desktop action's command hands over to the running copy and ends.
                action = run([LAUNCHER, "--play-pause"], env=environment, timeout=30)
                check(action.returncode == 0, f"quorvel-read --play-pause ended with {action.returncode}")
                check(program.poll() is None, "the running copy ended after a hand-over")
            finally:
                if program.poll() is None:
                    program.terminate()
                    try:
                        program.wait(10)
                    except subprocess.TimeoutExpired:
                        program.kill()
                        program.wait()
                errors.close()
    finally:
        watcher.close()
        shutil.rmtree(home, ignore_errors=True)


def existing_folders():
    folders = set()
    for path in FILES:
        folder = os.path.dirname(path)
        while folder != "/":
            if os.path.isdir(folder):
                folders.add(folder)
            folder = os.path.dirname(folder)
    return folders


def candidate_folders():
    folders = set()
    for path in FILES:
        folder = os.path.dirname(path)
        while folder != "/":
            folders.add(folder)
            folder = os.path.dirname(folder)
    return folders


def install_and_check(options, deb):
    status = installed_status()
    if status != "not known" and "not-installed" not in status:
        check(os.path.exists(MARKER),
              f"a {PACKAGE} package this test did not install is on the machine ({status}); it is left alone")
        remove_package()  # an earlier run was killed before it could remove it
    taken = [path for path in FILES if os.path.lexists(path)]
    check(not taken, f"files the package would install exist already: {taken}")
    folders_before = existing_folders()

    open(MARKER, "w").close()
    try:
        installed = dpkg("-i", deb)
        check(installed.returncode == 0, f"dpkg -i failed:\n{installed.stdout}{installed.stderr}")
        check_installed_files()
        check_installed_program_runs(options)
    finally:
        remove_package()

    status = installed_status()
    check(status == "not known" or status.endswith("not-installed"), f"after dpkg -r the package is {status!r}")
    left = [path for path in FILES if os.path.lexists(path)]
    check(not left, f"left behind: {left}")
    new_folders = [folder for folder in candidate_folders() - folders_before if os.path.exists(folder)]
    check(not new_folders, f"folders left behind: {new_folders}")


def main():
    parser = argparse.ArgumentParser()
    for argument in ("--program", "--placeholder-program", "--probe", "--source", "--version", "--work"):
        parser.add_argument(argument, required=True)
    options = parser.parse_args()
    if os.geteuid() != 0:
        print("the package test installs into /usr and needs root", file=sys.stderr)
        return 1
    # ctest ends a test that runs too long with SIGTERM: clean up first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    os.makedirs(options.work, exist_ok=True)
    try:
        status, output, deb = make_package(options, options.placeholder_program, "placeholder-key")
        check(status != 0 and deb is None, "a package was made from a program with the placeholder update key")
        words = " ".join(output.split())  # CMake wraps its messages
        check("placeholder update key" in words and "-DQUORVEL_UPDATE_PUBKEY" in words and "RELEASING.md" in words,
              f"the refusal does not say what to do:\n{output}")

        status, output, deb = make_package(options, options.program, "release-key")
        check(status == 0 and deb is not None, f"cpack -G DEB failed:\n{output}")
        check_package_contents(options, deb)

        with open(LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            install_and_check(options, deb)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
