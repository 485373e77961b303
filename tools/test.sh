#!/bin/sh
# Builds everything and runs the whole test suite (unit and end to end,
# under virtual displays of its own). Installs what it needs on Debian.
set -eu
cd "$(dirname "$0")/.."
. tools/ensure_packages.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES googletest libgtest-dev libcpp-httplib-dev nodejs python3 openssl minisign xvfb

build=${QUORVEL_BUILD_DIR:-build}
start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DQUORVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build"
echo "Built in $(( $(date +%s) - start )) s"
cd "$build"
ctest --output-on-failure --no-tests=error -j 2
