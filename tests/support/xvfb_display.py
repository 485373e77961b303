"""An Xvfb server of a test's own, on a display number the server picks
itself (-displayfd), so tests starting at once never share one."""

import ctypes
import os
import select
import signal
import subprocess
import time

_prctl = ctypes.CDLL(None, use_errno=True).prctl


def die_with_parent():
    """For preexec_fn: PR_SET_PDEATHSIG, so that what a test started ends
    with it even when the test itself dies on the way."""
    _prctl(1, signal.SIGTERM)


def start_xvfb(size, timeout=30):
    """Starts Xvfb with one screen of size ("WxH"); returns (process, ":N")
    once it accepts clients."""
    read_end, write_end = os.pipe()
    try:
        process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size}x24", "-noreset", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,), preexec_fn=die_with_parent)
    finally:
        os.close(write_end)
    text = b""
    deadline = time.monotonic() + timeout
    try:
        while b"\n" not in text:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                break
            chunk = os.read(read_end, 32)
            if not chunk:
                break  # the server ended before it was ready
            text += chunk
    finally:
        os.close(read_end)
    if b"\n" not in text:
        process.kill()
        process.wait()
        raise RuntimeError("Xvfb did not start")
    return process, ":" + text.split(b"\n")[0].decode()
