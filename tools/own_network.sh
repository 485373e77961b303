#!/bin/sh
# Runs a command with a network of its own where this account may make one
# (root: a network namespace whose one interface is loopback). Two runs of
# the test suite on one machine then never meet at a loopback port, and no
# test can reach past this machine. Its ports for outgoing connections start
# above the ones the tests listen on (47100-47299): a client's connection
# that happened to get such a port as its own would keep a test's server
# from binding it. Elsewhere the command runs as it is.
#   tools/own_network.sh <command> [arguments...]
set -eu
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
  && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && echo "49152 65535" >/proc/sys/net/ipv4/ip_local_port_range &&
    exec "$@"' own_network "$@"
fi
exec "$@"
