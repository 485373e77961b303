#!/bin/sh
# Builds everything and runs the whole test suite (unit and end to end,
# under virtual displays of its own). Installs what it needs on Debian.
set -eu
cd "$(dirname "$0")/.."
. tools/ensure_packages.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES $PACKAGE_PACKAGES $DESKTOP_TEST_PACKAGES $WAYLAND_TEST_PACKAGES googletest libgtest-dev libcpp-httplib-dev \
  nodejs python3 openssl minisign xvfb libstb-dev trayer iproute2 util-linux

build=${QUORVEL_BUILD_DIR:-build}
source_dir=$(pwd)

# The suite runs in a session of its own: a fresh home and runtime folder,
# and none of the caller's display, session bus or compositor, so nothing in
# it can reach a copy of the program that the caller has running, and what
# it writes to its home is seen by the last step. Everything it starts
# carries this run's mark, by which the last step tells the suite's
# processes from everyone else's on the machine.
suite_home=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-suite-home.XXXXXX")
suite_runtime=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-suite-runtime.XXXXXX")
chmod 700 "$suite_runtime"
# The last step, after a failure too: nothing the suite started may still
# run, and it may leave no file outside the build folders and the system's
# temporary folder.
finish() {
  status=$?
  cd "$source_dir"
  python3 tools/check_leftovers.py --mark "$QUORVEL_SUITE_MARK" --source . --home "$suite_home" \
    --allow "$build" --allow build-asan --allow build-fuzz --allow "${QUORVEL_WINDOWS_BUILD_DIR:-build-windows}" \
    || status=1
  rm -rf "$suite_home" "$suite_runtime"
  exit "$status"
}
QUORVEL_SUITE_MARK="$$-$(date +%s%N)"
export QUORVEL_SUITE_MARK
trap finish EXIT
# pyenv finds its interpreters through HOME unless told where they are.
[ -n "${PYENV_ROOT:-}" ] || [ ! -d "$HOME/.pyenv" ] || export PYENV_ROOT="$HOME/.pyenv"
export HOME="$suite_home" XDG_RUNTIME_DIR="$suite_runtime"
# Python's byte-code caches would land beside the test scripts.
export PYTHONDONTWRITEBYTECODE=1
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS XDG_SESSION_TYPE XDG_CURRENT_DESKTOP \
  XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME

start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DQUORVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build"
echo "Built in $(( $(date +%s) - start )) s"
cd "$build"
"$source_dir/tools/own_network.sh" ctest --output-on-failure --no-tests=error -j 2

# The unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (CMake preset "asan", folder build-asan), then
# each fuzz target for 20 s from its seeds (tools/fuzz.sh, folder
# build-fuzz). Run from the top of the source tree; the lines above leave
# us in the build folder.
(
  cd "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' CMakeCache.txt)"
  start=$(date +%s)
  cmake --preset asan >/dev/null
  cmake --build --preset asan
  tools/own_network.sh ctest --preset asan
  echo "Sanitizer suite in $(( $(date +%s) - start )) s"
  tools/fuzz.sh 20
)

# The portable core and its unit tests cross-built for Windows (MinGW-w64)
# and run under Wine (tools/test_windows.sh, folder build-windows).
(
  cd "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' CMakeCache.txt)"
  tools/test_windows.sh
)

