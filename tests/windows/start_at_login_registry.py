#!/usr/bin/env python3
"""Start at login through the service, seen from outside the program.

start_at_login_probe.exe toggles the registration through the real
service; Wine's reg.exe, run from here, reads and prepares the registry.

    start_at_login_registry.py --wine-run tools/wine_run.sh --prefix <prefix>
                               --probe <start_at_login_probe.exe> <case>

Cases:
  machine        Wine runs as an administrator: the registration goes to
                 HKEY_LOCAL_MACHINE; toggling again removes it.
  user_fallback  the machine refuses (access denied): the registration goes
                 to HKEY_CURRENT_USER with the approval marker; toggling
                 again removes it and leaves the approval.
  switched_off   a registration that Task Manager switched off reads as off;
                 toggling it switches it on again.
"""

import argparse
import subprocess
import sys

NAME = "Quorvel Read registry probe"
PROGRAM = r"C:\Program Files\Quorvel Read\quorvel-read.exe"
COMMAND = f'"{PROGRAM}" --hidden'
RUN = r"Software\Microsoft\Windows\CurrentVersion\Run"
APPROVAL = r"Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
MARKER = "02" + "00" * 11
# What Task Manager writes: 03 and a time in the last eight bytes.
SWITCHED_OFF = "03000000107C2B9A51E1D901"
USER_ONLY = ["--refuse", "write:machine:access_denied", "--refuse", "remove:machine:access_denied"]


class Wine:
    def __init__(self, wine_run, prefix):
        self.base = [wine_run, prefix]

    def run(self, *args, check=True):
        done = subprocess.run(self.base + list(args), capture_output=True, text=True, timeout=120)
        if check and done.returncode != 0:
            raise AssertionError(f"{args} failed ({done.returncode}): {done.stdout}{done.stderr}")
        return done

    def query(self, root, key):
        """(type, data) of the value NAME, or None when there is none."""
        done = self.run("reg", "query", f"{root}\\{key}", "/v", NAME, check=False)
        if done.returncode != 0:
            return None
        for line in done.stdout.splitlines():
            fields = line.strip().split("    ")
            if len(fields) >= 2 and fields[0] == NAME:
                data = fields[2] if len(fields) > 2 else ""
                return fields[1], data.strip()
        raise AssertionError(f"reg query printed no value line: {done.stdout!r}")

    def add(self, root, key, kind, data):
        self.run("reg", "add", f"{root}\\{key}", "/v", NAME, "/t", kind, "/d", data, "/f")

    def delete_value(self, root, key):
        self.run("reg", "delete", f"{root}\\{key}", "/v", NAME, "/f", check=False)

    def key_exists(self, root, key):
        return self.run("reg", "query", f"{root}\\{key}", check=False).returncode == 0


class Probe:
    def __init__(self, wine, exe):
        self.wine = wine
        self.exe = exe

    def __call__(self, command, *options):
        done = self.wine.run(self.exe, NAME, PROGRAM, command, *options)
        return done.stdout.strip()


def expect(what, actual, wanted):
    if actual != wanted:
        raise AssertionError(f"{what}: got {actual!r}, wanted {wanted!r}")
    print(f"ok: {what}: {actual!r}")


def case_machine(wine, probe):
    expect("state at first", probe("state"), "off")
    expect("state after toggling", probe("toggle"), "on")
    expect("HKLM Run value", wine.query("HKLM", RUN), ("REG_SZ", COMMAND))
    expect("HKCU Run value", wine.query("HKCU", RUN), None)
    expect("state after toggling again", probe("toggle"), "off")
    expect("HKLM Run value after", wine.query("HKLM", RUN), None)


def case_user_fallback(wine, probe):
    expect("state at first", probe("state", *USER_ONLY), "off")
    expect("state after toggling", probe("toggle", *USER_ONLY), "on")
    expect("HKCU Run value", wine.query("HKCU", RUN), ("REG_SZ", COMMAND))
    expect("HKCU approval", wine.query("HKCU", APPROVAL), ("REG_BINARY", MARKER))
    expect("HKLM Run value", wine.query("HKLM", RUN), None)
    expect("state after toggling again", probe("toggle", *USER_ONLY), "off")
    expect("HKCU Run value after", wine.query("HKCU", RUN), None)
    expect("HKCU approval after", wine.query("HKCU", APPROVAL), ("REG_BINARY", MARKER))


def case_switched_off(wine, probe):
    # An older install, switched off in Task Manager.
    wine.add("HKCU", RUN, "REG_SZ", r'"C:\Old\quorvel-read.exe" --hidden')
    wine.add("HKCU", APPROVAL, "REG_BINARY", SWITCHED_OFF)
    expect("state when switched off", probe("state", *USER_ONLY), "off")
    expect("state after toggling", probe("toggle", *USER_ONLY), "on")
    expect("HKCU Run value", wine.query("HKCU", RUN), ("REG_SZ", COMMAND))
    expect("HKCU approval", wine.query("HKCU", APPROVAL), ("REG_BINARY", MARKER))


CASES = {"machine": case_machine, "user_fallback": case_user_fallback, "switched_off": case_switched_off}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()

    wine = Wine(args.wine_run, args.prefix)
    probe = Probe(wine, args.probe)
    approval_keys_before = {root: wine.key_exists(root, APPROVAL) for root in ("HKLM", "HKCU")}

    def clean():
        for root in ("HKLM", "HKCU"):
            wine.delete_value(root, RUN)
            wine.delete_value(root, APPROVAL)

    clean()
    try:
        # Windows makes the user's approval key; a fresh prefix has none.
        if args.case != "machine":
            wine.run("reg", "add", f"HKCU\\{APPROVAL}", "/f")
        CASES[args.case](wine, probe)
    except AssertionError as error:
        print(f"FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        clean()
        for root, existed in approval_keys_before.items():
            if not existed and wine.key_exists(root, APPROVAL):
                wine.run("reg", "delete", f"{root}\\{APPROVAL}", "/f", check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
