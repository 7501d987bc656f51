#!/usr/bin/env bash
# The real client against the stand-in site, driven as a user would:
#   e2e.sh BUILD_DIR ARTIFACTS_DIR     (run it under with_display.sh)
# Finds the window, checks title and sizes, signs in by typing into the
# page, sees the site receive the sign-in and the main view come up, checks
# that F2 reaches the page, connects, sees the page leave ONLINE when the core
# dies, closes the window and expects exit status 0; then starts the client
# again and ends it with SIGTERM while connected. Screenshots of each view go
# to ARTIFACTS_DIR.
set -euo pipefail
build=$(cd "$1" && pwd)
artifacts=$2
mkdir -p "$artifacts"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "e2e: $*" >&2
  [ -f "$work/client.log" ] && sed 's/^/client: /' "$work/client.log" >&2
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.1
  done
}

email=e2e@telmir.example
password=e2e-pass-1
"$build/telmir-devsite" --port 0 --account "$email:$password" >"$work/site.out" 2>"$work/site.err" &
pids+=($!)
site_url() { sed -n '1s/^listening on //p' "$work/site.out" 2>/dev/null | grep -q . ; }
wait_for 10 site_url || fail "the stand-in site did not start"
url=$(sed -n '1s/^listening on //p' "$work/site.out")
counter() { curl -sf "$url/__control/counters" | grep -o "\"$1\":[0-9]*" | head -n1 | cut -d: -f2; }
counter_at_least() { local n; n=$(counter "$1"); [ -n "$n" ] && [ "$n" -ge "$2" ]; }

mkdir -p "$work/config" "$work/data" "$work/run" "$work/bin"
chmod 700 "$work/run"
# The stand-in core answers to the tunnel-mode core's name on PATH and
# records its pid.
ln -s "$build/telmir-fakecore" "$work/bin/sing-box"
export PATH="$work/bin:$PATH" FAKECORE_RECORD=$work/core.jsonl
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
export GSETTINGS_BACKEND=keyfile TELMIR_SITE_URL=$url TELMIR_WEB_OFFLINE=1

"$build/telmir-nocores" >"$work/client.log" 2>&1 &
client=$!
pids+=($client)
find_window() { wid=$(xdotool search --onlyvisible --pid "$client" --name '^TELMIR$' 2>/dev/null | head -n1); [ -n "$wid" ]; }
wait_for 30 find_window || fail "no visible window titled TELMIR"

[ "$(xdotool getwindowname "$wid")" = "TELMIR" ] || fail "title is not TELMIR"
geometry=$(xwininfo -id "$wid")
grep -q "Width: 460" <<<"$geometry" || fail "width is not 460: $geometry"
grep -q "Height: 720" <<<"$geometry" || fail "height is not 720: $geometry"
xprop -id "$wid" WM_NORMAL_HINTS | grep -q "minimum size: 420 by 640" || fail "minimum size is not 420x640"
echo "e2e: window $wid TELMIR 460x720, minimum 420x640"

shot() { import -window "$wid" "$artifacts/$1.png"; }
brightness() { convert "$artifacts/$1.png" -colorspace Gray -format '%[fx:mean]' info:; }

# The page paints a moment after the window appears (until then the window
# is one flat #0a0a0a); wait for it.
painted() {
  shot window-1-signin
  awk -v d="$(convert "$artifacts/window-1-signin.png" -format '%[fx:standard_deviation]' info:)" 'BEGIN { exit !(d > 0.01) }'
}
wait_for 15 painted || fail "the sign-in view never painted"

# The e-mail field's place in the sign-in view; Tab moves to the password,
# Enter submits the form. A busy machine can drop the first keys typed into a
# page that has only just painted, so the whole entry is retried.
sign_in() {
  xdotool mousemove --window "$wid" 229 312 click 1
  sleep 0.5
  xdotool key ctrl+a BackSpace
  xdotool type --delay 30 "$email"
  xdotool key Tab ctrl+a BackSpace
  xdotool type --delay 30 "$password"
  shot window-1-typed
  xdotool key Return
  wait_for 10 counter_at_least login 1
}
sign_in || sign_in || sign_in || fail "the site never received the sign-in"
echo "e2e: the site received the sign-in"
# The main view asks for the node list, which asks the site for the
# connection parameters.
wait_for 15 counter_at_least connection 1 || fail "the main view did not come up"
echo "e2e: the main view came up"
sleep 1.5
shot window-2-main

# F2 reaches the page: the negative mode is light.
xdotool key F2
light() { shot window-3-negative; awk -v b="$(brightness window-3-negative)" 'BEGIN { exit !(b > 0.5) }'; }
wait_for 10 light || fail "F2 did not switch the page to its negative look"
xdotool key F2
echo "e2e: F2 reached the page"

# A second start exits 0 and leaves this client running (that it brings
# this window to the front is second_start.sh's).
second=0
timeout 20 "$build/telmir-nocores" >"$work/second.log" 2>&1 || second=$?
[ "$second" -eq 0 ] || fail "a second start exited $second: $(cat "$work/second.log")"
grep -q "already running" "$work/second.log" || fail "a second start did not say why it ended: $(cat "$work/second.log")"
kill -0 "$client" 2>/dev/null || fail "the first client ended when a second one started"
echo "e2e: a second start exited 0 and left the first client running"

# Connect, so that closing has a core to stop.
xdotool mousemove --window "$wid" 229 478 click 1
wait_for 20 counter_at_least stats 2 || fail "the client did not connect"
core=$(grep -o '"pid":[0-9]*' "$work/core.jsonl" | tail -n1 | cut -d: -f2)
[ -n "$core" ] && kill -0 "$core" 2>/dev/null || fail "no running core after connecting"
sleep 1
shot window-4-connected
echo "e2e: connected, core $core running; $(ls "$work/run" | tr '\n' ' ')"

# The core dies: within about two seconds the page is no longer ONLINE, which
# shows as the end of its statistics polling.
kill -9 "$core"
sleep 2.5
polls=$(counter stats)
sleep 2.5
[ "$(counter stats)" = "$polls" ] || fail "the page still polls as if ONLINE over a dead core"
shot window-5-core-died
echo "e2e: the page left ONLINE when the core died"

# CONNECT again, for the close below.
xdotool mousemove --window "$wid" 229 478 click 1
wait_for 20 counter_at_least stats $((polls + 2)) || fail "the client did not connect again"
core=$(grep -o '"pid":[0-9]*' "$work/core.jsonl" | tail -n1 | cut -d: -f2)
sleep 1

"$build/x_close" "$wid"
wait_for 20 bash -c "! kill -0 $client 2>/dev/null" || fail "the client did not end after its window was closed"
status=0
wait "$client" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after closing the window"
echo "e2e: closed, exit status 0"
# shutdown ran on the way out: it stopped the core (which may linger as a
# zombie of whoever inherited it) and deleted its configuration file.
core_state=$(awk '/^State:/ { print $2 }' /proc/"$core"/status 2>/dev/null || true)
[ -z "$core_state" ] || [ "$core_state" = Z ] || fail "the core still runs after the client ended"
ls "$work/run" | grep -q "^telmir-.*\.json$" && fail "core files left behind: $(ls "$work/run")"
echo "e2e: the core was stopped on close"

# Started again it restores the session; SIGTERM while connected runs the
# same shutdown as closing the window.
"$build/telmir-nocores" >"$work/client.log" 2>&1 &
client=$!
pids+=($client)
wait_for 30 find_window || fail "no window at the second start"
before=$(counter stats)
wait_for 15 painted || fail "the second start never painted"
sleep 1.5
xdotool mousemove --window "$wid" 229 478 click 1
wait_for 20 counter_at_least stats $((before + 2)) || fail "the second start did not connect"
core=$(grep -o '"pid":[0-9]*' "$work/core.jsonl" | tail -n1 | cut -d: -f2)
kill -TERM "$client"
wait_for 20 bash -c "! kill -0 $client 2>/dev/null" || fail "the client did not end on SIGTERM"
status=0
wait "$client" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
core_state=$(awk '/^State:/ { print $2 }' /proc/"$core"/status 2>/dev/null || true)
[ -z "$core_state" ] || [ "$core_state" = Z ] || fail "the core still runs after SIGTERM"
ls "$work/run" | grep -q "^telmir-.*\.json$" && fail "core files left behind after SIGTERM: $(ls "$work/run")"
echo "e2e: SIGTERM while connected: exit status 0, core stopped"
