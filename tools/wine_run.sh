#!/bin/sh
# Runs a Windows program under Wine in the given prefix, making the prefix
# first if it does not exist yet (64-bit, quiet, no Mono/Gecko prompts, no
# menu entries). With no program, only makes the prefix.
#
#   wine_run.sh <prefix> [program.exe [arguments...]]
#
# QUORVEL_WINE picks the Wine loader (default: wine64, then Debian's
# /usr/lib/wine/wine64, then wine).
set -eu
[ $# -ge 1 ] || { echo "usage: wine_run.sh <prefix> [program [arguments...]]" >&2; exit 2; }
prefix=$1
shift

wine=${QUORVEL_WINE:-}
if [ -z "$wine" ]; then
  for candidate in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$candidate" >/dev/null 2>&1; then wine=$candidate; break; fi
  done
fi
[ -n "$wine" ] || { echo "wine_run.sh: Wine not found (package wine64)" >&2; exit 127; }

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  # Tests started in parallel must not make the prefix twice.
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      # wineboot returns before the prefix is written out; the server's
      # exit marks the end.
      wineserver=$(dirname "$(command -v "$wine")")/wineserver
      [ -x "$wineserver" ] || wineserver=wineserver
      "$wineserver" -w 2>/dev/null || true
    fi
  ) 9>"$prefix.lock"
  [ -f "$prefix/system.reg" ] || { echo "wine_run.sh: could not make the prefix $prefix" >&2; exit 1; }
fi

[ $# -ge 1 ] || exit 0
# The server outlives the program that starts it. Started by Wine itself it
# would inherit this program's output, and whoever waits for that output to
# close (ctest) would wait for the server too. Start it here, detached from
# our descriptors; when one is running already this just fails.
wineserver=$(dirname "$(command -v "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
"$wineserver" -p5 </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
