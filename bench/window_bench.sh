#!/usr/bin/env bash
# Start-up time, memory and idle CPU of the real window client on a virtual
# display, against the stand-in site and the stand-in core:
#   bench/window_bench.sh [BUILD_DIR]      (default: build)
# Prints:
#   start to first page load finished (the window is shown at that moment),
#   for a first start and three more
#   summed PSS of the client and its web processes after 10 s idle
#   CPU over 20 s idle: sign-in view, main view while connected, minimised
#   the same for a bare web view (build/bare_webview), for comparison
# Goals: start <= 500 ms, PSS <= 150 MiB, CPU visible <= 3 %, minimised ~ 0.
# The display runs no window manager, so "minimised" is the window unmapped,
# which is what the client sees of an iconified window.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)

if [ -z "${TELMIR_BENCH_INNER:-}" ]; then
  export TELMIR_BENCH_INNER=1
  exec "$here/tests/window/with_display.sh" "$here/tests/run_with_keyring.sh" "$0" "$build"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.05
  done
}

email=bench@telmir.example
password=bench-pass
"$build/telmir-devsite" --port 0 --account "$email:$password" >"$work/site.out" 2>/dev/null &
pids+=($!)
wait_for 10 grep -q '^listening on ' "$work/site.out"
url=$(sed -n '1s/^listening on //p' "$work/site.out")
counter() { curl -sf "$url/__control/counters" | grep -o "\"$1\":[0-9]*" | head -n1 | cut -d: -f2; }
counter_at_least() { local n; n=$(counter "$1"); [ -n "$n" ] && [ "$n" -ge "$2" ]; }

# The stand-in core answers to the tunnel-mode core's name on PATH.
mkdir -p "$work/bin" "$work/config" "$work/data" "$work/run"
chmod 700 "$work/run"
ln -s "$build/telmir-fakecore" "$work/bin/sing-box"
ln -s "$build/telmir-fakecore" "$work/bin/xray"
export PATH="$work/bin:$PATH"
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
export GSETTINGS_BACKEND=keyfile TELMIR_SITE_URL=$url TELMIR_WEB_OFFLINE=1

# The client and every process below it (web and network processes, core).
tree() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
# Clock ticks of user and system time used so far by the tree.
ticks() {
  local sum=0 p
  for p in $(tree "$client"); do
    [ -r /proc/"$p"/stat ] || continue
    sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$p"/stat)))
  done
  echo "$sum"
}
cpu_over() {
  local seconds=$1 hz a b
  hz=$(getconf CLK_TCK)
  a=$(ticks)
  sleep "$seconds"
  b=$(ticks)
  awk -v t=$((b - a)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f %% of a core", 100 * t / hz / s }'
}
pss_mib() {
  local sum=0 p kb
  for p in $(tree "$client"); do
    kb=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || true)
    sum=$((sum + ${kb:-0}))
  done
  awk -v kb="$sum" 'BEGIN { printf "%.1f MiB", kb / 1024 }'
}

# Starts a program whose window shows once its page has loaded; sets client
# and wid, prints the milliseconds from the start to the window showing.
launch() {
  local title=$1 start shown
  shift
  start=$(date +%s%N)
  "$@" >"$work/client.log" 2>&1 &
  client=$!
  pids+=($client)
  until wid=$(xdotool search --onlyvisible --pid "$client" --name "$title" 2>/dev/null | head -n1) && [ -n "$wid" ]; do
    sleep 0.005
  done
  shown=$(date +%s%N)
  echo $(((shown - start) / 1000000))
}

# The first start on a fresh session also pays for cold caches and for
# starting the session's accessibility bus; the next ones are a usual start.
# Leaves the last one running, with client and wid set.
start_times() {
  local first times=() i
  launch "$@" >"$work/ms"
  first=$(cat "$work/ms")
  for i in 1 2 3; do
    kill "$client"
    wait "$client" 2>/dev/null || true
    launch "$@" >"$work/ms"
    times+=("$(cat "$work/ms")")
  done
  echo "first start $first ms, then ${times[0]}, ${times[1]}, ${times[2]} ms"
}

start_times '^TELMIR$' "$build/telmir-nocores" >"$work/starts"
printf 'start to first page load finished: %s\n' "$(cat "$work/starts")"

sleep 10
printf 'PSS of client and web processes after 10 s idle: %s (%d processes)\n' "$(pss_mib)" "$(tree "$client" | wc -l)"
printf 'CPU over 20 s idle, sign-in view: %s\n' "$(cpu_over 20)"

sign_in() {
  xdotool mousemove --window "$wid" 229 312 click 1
  sleep 0.5
  xdotool key ctrl+a BackSpace
  xdotool type --delay 30 "$email"
  xdotool key Tab ctrl+a BackSpace
  xdotool type --delay 30 "$password"
  xdotool key Return
  wait_for 10 counter_at_least connection 1
}
sign_in || sign_in || { echo "bench: could not sign in" >&2; exit 1; }
sleep 2
# The action button of the main view.
xdotool mousemove --window "$wid" 229 478 click 1
connected() { counter_at_least stats 3; }
wait_for 20 connected || { echo "bench: did not connect" >&2; exit 1; }
printf 'CPU over 20 s idle, main view while connected: %s (including the stand-in core)\n' "$(cpu_over 20)"

xdotool windowunmap "$wid"
sleep 2
printf 'CPU over 20 s, minimised (unmapped), connected: %s\n' "$(cpu_over 20)"

# The same figures for a bare web view with the client's rendering settings
# and an almost empty page: what the web view costs before the client adds
# anything (see bench/bare_webview.cpp).
kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
if [ -x "$build/bare_webview" ]; then
  start_times '^bare web view$' "$build/bare_webview" static >"$work/starts"
  printf 'bare web view, empty page: start to first page load finished: %s\n' "$(cat "$work/starts")"
  sleep 10
  printf 'bare web view, empty page: PSS after 10 s %s, CPU over 20 s %s\n' "$(pss_mib)" "$(cpu_over 20)"
  kill "$client"
  wait "$client" 2>/dev/null || true
  launch '^bare web view$' "$build/bare_webview" layer >/dev/null
  sleep 2
  printf 'bare web view, one full-window layer moved 1px every 120 ms: CPU over 20 s %s\n' "$(cpu_over 20)"
fi
