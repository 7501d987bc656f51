#!/usr/bin/env bash
# Runs a command on a private virtual display with a private session bus:
#   with_display.sh COMMAND [ARGS...]
# The display is 1280x1024x24; DISPLAY is set for the command.
set -euo pipefail

fdfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$fdfile"' EXIT
for _ in $(seq 100); do
  [ -s "$fdfile" ] && break
  sleep 0.05
done
if ! [ -s "$fdfile" ]; then
  echo "with_display: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$fdfile")"
# No accessibility bus: nothing here reads it, and it slows every start.
export NO_AT_BRIDGE=1
dbus-run-session -- "$@" 2> >(grep -v "Failed to set fd limit" >&2)
