#!/bin/sh
# Runs a command with a network of its own where this account may make one
# (root: a network namespace whose one interface is loopback). Two runs of
# the test suite on one machine then never meet at a loopback port, and no
# test can reach past this machine. Elsewhere the command runs as it is.
#   tools/own_network.sh <command> [arguments...]
set -eu
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
  && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' own_network "$@"
fi
exec "$@"
