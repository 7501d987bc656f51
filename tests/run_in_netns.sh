#!/usr/bin/env bash
# Runs a command in a private network namespace with only the loopback
# interface up: fixed ports (the proxy-mode core's 1080 and 1081) and routes
# that a tunnel-mode core changes belong to it alone. As root the namespace
# is a plain one; otherwise a user namespace makes it.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
exec unshare --user --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' bash "$@"
