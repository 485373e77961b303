#!/usr/bin/env python3
"""The same fixed frames encoded by the Windows build (under Wine) and by
the build machine's Linux build of the encoder must give byte-identical
JPEG files. Both runs of fixed_frame_jpeg write one file per case into a
folder of their own; the folders must hold the same names and bytes."""

import argparse
import pathlib
import shutil
import subprocess
import sys


def run(command: list[str], what: str) -> None:
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=150)
    if result.returncode != 0:
        sys.exit(f"{what} failed with status {result.returncode}:\n{result.stdout}")


def first_difference(a: bytes, b: bytes) -> int:
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--windows-program", required=True)
    parser.add_argument("--linux-program", required=True)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    args = parser.parse_args()

    linux_dir = args.work / "linux"
    windows_dir = args.work / "windows"
    for folder in (linux_dir, windows_dir):
        shutil.rmtree(folder, ignore_errors=True)
    run([args.linux_program, str(linux_dir)], "the Linux build")
    # Wine shows the build machine's root folder as drive Z:.
    windows_target = "Z:" + str(windows_dir.resolve()).replace("/", "\\")
    run([args.wine_run, args.prefix, args.windows_program, windows_target], "the Windows build under Wine")

    linux_files = sorted(p.name for p in linux_dir.iterdir())
    windows_files = sorted(p.name for p in windows_dir.iterdir())
    if not linux_files:
        sys.exit("the Linux build wrote no JPEG")
    if linux_files != windows_files:
        sys.exit(f"different files: Linux {linux_files}, Windows {windows_files}")
    failures = []
    for name in linux_files:
        ours = (windows_dir / name).read_bytes()
        theirs = (linux_dir / name).read_bytes()
        if ours == theirs:
            print(f"{name}: {len(ours)} bytes, the same")
            continue
        failures.append(f"{name}: Windows {len(ours)} bytes, Linux {len(theirs)} bytes, "
                        f"first difference at byte {first_difference(ours, theirs)}")
    if failures:
        sys.exit("\n".join(failures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
