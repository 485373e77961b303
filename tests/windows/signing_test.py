"""The Authenticode signatures of what the packages ship, checked with
osslsigncode against the build's test CA: the packaged program, the NSIS
installer, the MSI packages and, once installed, the NSIS uninstaller that
the installer carries. The installed programs are the signed file, byte for
byte. A CA made here, which signed nothing, must not verify them.

    signing_test.py --wine-run <wine_run.sh> --prefix <prefix> --ca <ca.pem>
        --make-ca <make_codesign_test_ca.sh> --program <packaged program.exe>
        --setup <quorvel-read-setup.exe> --msi <package.msi> [--msi ...] --work <folder>
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys

from wine_session import WineSession, check, register_webview2_runtime, windows_path


def verify(path, ca):
    """osslsigncode's verdict on `path` against `ca`: (passed, its output)."""
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path], capture_output=True, text=True)
    out = result.stdout + result.stderr
    return result.returncode == 0 and "Signature verification: ok" in out, out


def read(path):
    with open(path, "rb") as file:
        return file.read()


def main():
    parser = argparse.ArgumentParser()
    for name in ("wine-run", "prefix", "ca", "make-ca", "program", "setup", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--msi", action="append", required=True)
    options = parser.parse_args()

    shutil.rmtree(options.work, ignore_errors=True)
    other_ca = os.path.join(options.work, "other-ca")
    subprocess.run(["sh", options.make_ca, other_ca], check=True)
    program = read(options.program)
    with WineSession(options.wine_run, options.prefix, None) as wine:
        nsis_folder = None
        try:
            for path in [options.program, options.setup, *options.msi]:
                passed, out = verify(path, options.ca)
                check(passed, f"{path} does not verify against the test CA:\n{out}")
                passed, out = verify(path, os.path.join(other_ca, "ca.pem"))
                check(not passed, f"{path} verifies against a CA that signed nothing:\n{out}")

            # The NSIS installer: the program it installs, and its uninstaller.
            status, out = wine.run(options.setup, "/S", timeout=120)
            check(status == 0, f"the silent install failed ({status}): {out}")
            folders = glob.glob(os.path.join(options.prefix, "drive_c/users/*/AppData/Local/Programs/Quorvel Read"))
            check(len(folders) == 1, f"install folders: {folders}")
            nsis_folder = folders[0]
            check(read(os.path.join(nsis_folder, "quorvel-read.exe")) == program,
                  "the NSIS installer installed another file than the signed program")
            uninstaller = os.path.join(nsis_folder, "uninstall.exe")
            passed, out = verify(uninstaller, options.ca)
            check(passed, f"the uninstaller does not verify against the test CA:\n{out}")

            # The MSI package, on a machine with the WebView2 Runtime.
            register_webview2_runtime(wine)
            status, out = wine.run("msiexec", "/i", windows_path(options.msi[0]), "/quiet", timeout=180)
            check(status == 0, f"the quiet MSI install failed ({status}): {out}")
            installed = os.path.join(options.prefix, "drive_c/Program Files/Quorvel Read/quorvel-read.exe")
            check(os.path.isfile(installed) and read(installed) == program,
                  "the MSI package installed another file than the signed program")
        except AssertionError as failure:
            print("FAIL:", failure)
            return 1
        finally:
            wine.run("msiexec", "/x", windows_path(options.msi[0]), "/quiet", timeout=180)
            register_webview2_runtime(wine, registered=False)
            if nsis_folder:
                wine.run(os.path.join(nsis_folder, "uninstall.exe"), "/S", "_?=" + windows_path(nsis_folder),
                         timeout=120)
                shutil.rmtree(nsis_folder, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
