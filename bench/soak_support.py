"""What the soak and idle scripts share: the e2e harness options built from a
build folder, and looks at a running process through /proc (resident memory,
threads by name, voluntary context switches, child processes)."""

import argparse
import collections
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

# The test build loads the reader page from the port it was configured with;
# soak runs use a build of their own so they never meet the e2e suite's port.
DEFAULT_PORT = 47121
DEFAULT_BUILD = "build-soak"


def add_build_arguments(parser):
    parser.add_argument("--build", default=os.path.join(ROOT, DEFAULT_BUILD),
                        help="build folder configured with -DQUORVEL_TEST_PORT=<port>")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="the port that build loads its page from")


def harness_options(arguments):
    bin_dir = os.path.join(arguments.build, "bin")
    options = argparse.Namespace(
        program=os.path.join(bin_dir, "quorvel-read-testbed"), probe=os.path.join(bin_dir, "x11_probe"),
        drive=os.path.join(bin_dir, "x11_drive"), foreground=os.path.join(bin_dir, "foreground_app"),
        jpeg_probe=os.path.join(bin_dir, "jpeg_probe"), pki=os.path.join(arguments.build, "test-pki"),
        port=arguments.port, fixtures=os.path.join(ROOT, "tests", "e2e", "fixture"))
    for path in (options.program, options.probe, options.drive, options.foreground):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}: build quorvel-read-testbed x11_probe x11_drive foreground_app "
                             f"jpeg_probe in {arguments.build}")
    return options


def status_field(pid, field, task=None):
    path = f"/proc/{pid}/task/{task}/status" if task else f"/proc/{pid}/status"
    try:
        with open(path) as file:
            for line in file:
                if line.startswith(field + ":"):
                    return line.split()[1]
    except OSError:
        return None
    return None


def rss_kib(pid):
    value = status_field(pid, "VmRSS")
    return int(value) if value is not None else 0


def comm(pid, task=None):
    path = f"/proc/{pid}/task/{task}/comm" if task else f"/proc/{pid}/comm"
    try:
        with open(path) as file:
            return file.read().strip()
    except OSError:
        return "?"


def threads(pid):
    """tid -> thread name."""
    try:
        tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return {}
    return {tid: comm(pid, tid) for tid in tids}


def thread_names(pid):
    return collections.Counter(threads(pid).values())


def children(pid):
    """Every descendant process (WebKit's web and network processes)."""
    found = []
    pending = [pid]
    while pending:
        parent = pending.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as file:
                    kids = [int(k) for k in file.read().split()]
            except OSError:
                continue
            found.extend(kids)
            pending.extend(kids)
    return found


def memory_line(pid):
    """Our process's resident memory and that of each WebKit child."""
    parts = [f"ours {rss_kib(pid) / 1024:.1f} MiB"]
    for child in children(pid):
        parts.append(f"{comm(child)}[{child}] {rss_kib(child) / 1024:.1f} MiB")
    return ", ".join(parts)


def describe_names(counter):
    return ", ".join(f"{name}×{count}" for name, count in sorted(counter.items()))


def ensure_tool(tool, package):
    """True once `tool` is on PATH, installing its Debian package with the
    installer the run and test scripts use when it is missing."""
    if shutil.which(tool):
        return True
    installer = os.path.join(ROOT, "tools", "ensure_packages.sh")
    subprocess.run(["bash", "-c", f". '{installer}' && ensure_packages {package}"], check=False)
    return shutil.which(tool) is not None
