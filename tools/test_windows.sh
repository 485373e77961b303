#!/bin/sh
# Cross-builds the program and its tests for 64-bit Windows with MinGW-w64
# and runs the tests under Wine, in a fresh Wine prefix inside the build
# folder, on a virtual display of its own. Installs what it needs on Debian.
# Prints each step's time.
#
#   tools/test_windows.sh            (build folder: build-windows)
#   QUORVEL_WINDOWS_BUILD_DIR=dir QUORVEL_WINE_DISPLAY=:71 tools/test_windows.sh
#     (another build folder; an X display that is already running)
set -eu
cd "$(dirname "$0")/.."

build=${QUORVEL_WINDOWS_BUILD_DIR:-build-windows}
prefix="$(pwd)/$build/wineprefix"
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

if [ "${1:-}" != "--tests" ]; then
total=$(now)
. tools/ensure_packages.sh
# shellcheck disable=SC2086
ensure_packages $WINDOWS_PACKAGES

# A fresh prefix each run, as on a new machine. Its server, if one is still
# lingering from the last run, goes first so it cannot write the old one back.
if [ -d "$prefix" ]; then
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$prefix" "$prefix.lock"
fi
start=$(now)
tools/wine_run.sh "$prefix"
echo "Wine prefix made in $(took "$start")"

# libjpeg-turbo for the target, from Debian's source package, once per
# build folder (configuring runs the same script and finds it done).
start=$(now)
tools/cross_build_libjpeg_turbo.sh "$build/third_party/libjpeg-turbo"
echo "libjpeg-turbo for Windows ready in $(took "$start")"

start=$(now)
cmake -S . -B "$build" -G Ninja -DQUORVEL_PLATFORM=windows -DQUORVEL_BUILD_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-posix.cmake >/dev/null
echo "Configured in $(took "$start")"

start=$(now)
cmake --build "$build"
echo "Built in $(took "$start")"

# The tests, their display, the Wine server and the prefix's services run
# in one network of their own where this account may make one
# (tools/own_network.sh): the tests' fixed loopback ports then never meet
# another run's on the same machine.
QUORVEL_WINDOWS_STARTED=$total exec tools/own_network.sh sh tools/test_windows.sh --tests
fi
total=${QUORVEL_WINDOWS_STARTED:-$(now)}

xvfb_pid=""
trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true; WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

# One virtual display for the tests that need the Windows desktop (they run
# one at a time). -noreset: Wine keeps its connection across test programs.
if [ -z "${QUORVEL_WINE_DISPLAY:-}" ]; then
  # The server picks a free display number itself and writes it to fd 3.
  rm -f "$build/xvfb-display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp 3>"$build/xvfb-display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 600); do [ -s "$build/xvfb-display" ] && break; sleep 0.05; done
  [ -s "$build/xvfb-display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  QUORVEL_WINE_DISPLAY=":$(head -n 1 "$build/xvfb-display")"
fi
export DISPLAY="$QUORVEL_WINE_DISPLAY"

# One Wine server for the whole run. The one each program's wine_run.sh
# starts stays only 5 s after its last client: in a gap between tests it
# ended, a program starting that moment was cut off before any of its code
# ran ("wine client error:0: recvmsg: Connection reset by peer", or a test
# gone in 0.01 s with no word), and the next server started the prefix's
# services again. The build's test discovery may have left such a server:
# it goes first. The server, and the prefix's services that its first
# program starts (they stay as long as it does), are detached from our
# descriptors, so nothing waits for their output to close.
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
tools/wine_run.sh "$prefix" cmd /c exit </dev/null >/dev/null 2>&1 || true

start=$(now)
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"
echo "Tests under Wine in $(took "$start")"
echo "Total $(took "$total")"
