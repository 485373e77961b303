#!/bin/sh
# Builds the libFuzzer targets (fuzz/, with clang) and runs each for the
# given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/<target>/, and
# an input that crashes or breaks a promise to build-fuzz/artifacts/<target>/.
# Prints executions and time per target; exits non-zero if any target fails.
#   tools/fuzz.sh [seconds] [target...]
set -eu
cd "$(dirname "$0")/.."
. tools/ensure_packages.sh
# shellcheck disable=SC2086
ensure_packages $BUILD_PACKAGES $FUZZ_PACKAGES

seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${QUORVEL_FUZZ_BUILD_DIR:-build-fuzz}
targets=${*:-"manifest minisign handover zip local_content json_string"}

started=$(date +%s)
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build"
echo "fuzz targets built in $(( $(date +%s) - started )) s"

failed=""
for target in $targets; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/fuzz_$target.log"
  mkdir -p "$corpus" "$artifacts"
  start=$(date +%s)
  status=0
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} executions in $elapsed s, no finding"
  else
    echo "fuzz $target: FAILED after ${runs:-?} executions in $elapsed s (see $log):"
    grep -E "ERROR|broken promise|runtime error|Test unit written" "$log" | head -n 5 | sed 's/^/  /'
    failed="$failed $target"
  fi
done
echo "fuzzing took $(( $(date +%s) - started )) s in all"
count=$(echo $targets | wc -w)
bad=$(echo $failed | wc -w)
echo "fuzz: $(( count - bad )) passed, $bad failed"
[ -z "$failed" ]
