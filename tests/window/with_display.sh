#!/usr/bin/env bash
# Runs a command on a private virtual display with a private session bus:
#   with_display.sh [--wm] COMMAND [ARGS...]
# The display is 1280x1024x24; DISPLAY is set for the command. With --wm,
# openbox manages the display's windows (activation, iconifying), as a
# desktop's window manager would.
set -euo pipefail

wm=0
if [ "${1:-}" = "--wm" ]; then
  wm=1
  shift
fi

fdfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
xvfb=$!
wmpid=
cleanup() {
  [ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -f "$fdfile"
}
trap cleanup EXIT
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
if ((wm)); then
  openbox --sm-disable >/dev/null 2>&1 &
  wmpid=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    echo "with_display: openbox did not start" >&2
    exit 1
  fi
fi
dbus-run-session -- "$@" 2> >(grep -v "Failed to set fd limit" >&2)
