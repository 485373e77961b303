#!/bin/sh
# Builds everything and runs the whole test suite (unit and end to end,
# under virtual displays of its own). Installs what it needs on Debian.
set -eu
cd "$(dirname "$0")/.."
. tools/ensure_packages.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES $PACKAGE_PACKAGES $DESKTOP_TEST_PACKAGES $WAYLAND_TEST_PACKAGES googletest libgtest-dev libcpp-httplib-dev \
  nodejs python3 openssl minisign xvfb libstb-dev trayer

build=${QUORVEL_BUILD_DIR:-build}
start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DQUORVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build"
echo "Built in $(( $(date +%s) - start )) s"
cd "$build"
ctest --output-on-failure --no-tests=error -j 2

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
  ctest --preset asan
  echo "Sanitizer suite in $(( $(date +%s) - start )) s"
  tools/fuzz.sh 20
)

# The portable core and its unit tests cross-built for Windows (MinGW-w64)
# and run under Wine (tools/test_windows.sh, folder build-windows).
(
  cd "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' CMakeCache.txt)"
  tools/test_windows.sh
)
