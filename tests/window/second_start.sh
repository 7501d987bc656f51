#!/usr/bin/env bash
# A second start of the window client brings the first one's window to the
# front (keyboard focus) and exits 0; the headless host refuses to run
# beside it with exit status 1.
#   second_start.sh BUILD_DIR     (run it under with_display.sh)
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
client=""
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "second start: $*" >&2; exit 1; }

mkdir -p "$work/run" "$work/config"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config GSETTINGS_BACKEND=keyfile
export TELMIR_WEB_OFFLINE=1 TELMIR_SITE_URL=http://127.0.0.1:9
"$build/telmir-nocores" >"$work/first.log" 2>&1 &
client=$!
wid=""
for _ in $(seq 300); do
  wid=$(xdotool search --onlyvisible --pid "$client" --name '^TELMIR$' 2>/dev/null | head -n1 || true)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || fail "no window"
sleep 1
root=$(xwininfo -root | awk '/Window id:/ { print $4 }')
xdotool windowfocus "$root"
[ "$(xdotool getwindowfocus -f)" != "$wid" ] || fail "could not take the focus away"

status=0
timeout 20 "$build/telmir-nocores" >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "exit status $status: $(cat "$work/second.log")"
for _ in $(seq 50); do
  [ "$(xdotool getwindowfocus -f)" = "$wid" ] && break
  sleep 0.1
done
[ "$(xdotool getwindowfocus -f)" = "$wid" ] || fail "the first window did not come to the front"
kill -0 "$client" || fail "the first client ended"
echo "second start: exit 0, the first window came to the front"

status=0
timeout 20 "$build/telmir-headless-nocores" </dev/null >/dev/null 2>"$work/headless.err" || status=$?
[ "$status" -eq 1 ] || fail "the headless host beside the client exited $status"
grep -q "another TELMIR client is running" "$work/headless.err" || fail "the headless host said: $(cat "$work/headless.err")"
echo "second start: the headless host refused with exit status 1"
