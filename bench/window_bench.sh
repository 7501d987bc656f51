#!/usr/bin/env bash
# Start-up time, memory and CPU of the real window client and of a bare web
# view, side by side in one run, on a virtual display managed by openbox,
# against the stand-in site and the stand-in core:
#   bench/window_bench.sh [BUILD_DIR]      (default: build)
# TELMIR_BENCH_CLIENT names another window client to measure (an older
# build, for a before and after); with TELMIR_BENCH_SHOTS=DIR the window is
# photographed, in front and connected, and inactive, into DIR.
# Prints each figure as it is measured, then the table:
#   CPU over 20 s (% of one core, the program and every process below it):
#   the sign-in view, the signed-in view offline and connected (polling),
#   each in front; connected but another window active ("visible but
#   inactive"); connected and minimised (iconified by the window manager);
#   start to window shown (the window shows once the page has loaded), a
#   first start and three more; PSS of all processes after 10 s.
# The bare web view (build/bare_webview) shows an almost empty page with the
# client's rendering settings: static, and with one full-window layer moved
# 1px every 120 ms, the least any scan-line drift asks of the web view.
# Goals: in front and connected <= 12 %, inactive <= 1 %, minimised <= 0.5 %,
# start <= 1.1 x and PSS <= 1.15 x the bare web view's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)

if [ -z "${TELMIR_BENCH_INNER:-}" ]; then
  export TELMIR_BENCH_INNER=1
  exec "$here/tests/window/with_display.sh" --wm "$here/tests/run_with_keyring.sh" "$0" "$build"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "bench: $*" >&2
  [ -f "$work/client.log" ] && sed 's/^/program: /' "$work/client.log" >&2
  exit 1
}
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
wait_for 10 grep -q '^listening on ' "$work/site.out" || fail "the stand-in site did not start"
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

# A program and every process below it (web and network processes, core).
tree() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
# Clock ticks of user and system time used so far, per process of the tree:
# "pid name ticks" lines.
ticks() {
  local p
  for p in $(tree "$client"); do
    [ -r /proc/"$p"/stat ] || continue
    awk -v p="$p" '{ name = $0; sub(/^[^(]*\(/, "", name); sub(/\).*$/, "", name); gsub(/ /, "_", name)
      sub(/^.*\) /, ""); print p, name, $12 + $13 }' /proc/"$p"/stat
  done
}
# "TOTAL (NAME SHARE, ...)": % of one core over the given seconds, in all and
# per kind of process.
cpu_over() {
  local seconds=$1 hz
  hz=$(getconf CLK_TCK)
  ticks >"$work/ticks.a"
  sleep "$seconds"
  ticks >"$work/ticks.b"
  awk -v hz="$hz" -v s="$seconds" '
    NR == FNR { a[$1] = $3; next }
    ($1 in a) { d = $3 - a[$1]; total += d; by[$2] += d }
    END {
      printf "%.2f (", 100 * total / hz / s
      sep = ""
      for (n in by) { printf "%s%s %.2f", sep, n, 100 * by[n] / hz / s; sep = ", " }
      printf ")"
    }' "$work/ticks.a" "$work/ticks.b"
}
pss_mib() {
  local sum=0 p kb
  for p in $(tree "$client"); do
    kb=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || true)
    sum=$((sum + ${kb:-0}))
  done
  awk -v kb="$sum" 'BEGIN { printf "%.1f", kb / 1024 }'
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
    kill -0 "$client" 2>/dev/null || fail "$1 ended before its window showed"
    sleep 0.01
  done
  shown=$(date +%s%N)
  echo $(((shown - start) / 1000000))
}
stop() {
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
}

# The first start on a fresh session also pays for cold caches; the next
# ones are a usual start. Leaves the last one running, with client and wid
# set; writes "FIRST NEXT1 NEXT2 NEXT3" to $work/starts.
start_times() {
  local times=() i
  for i in 0 1 2 3; do
    ((i == 0)) || stop
    launch "$@" >"$work/ms"
    times+=("$(cat "$work/ms")")
  done
  echo "${times[*]}" >"$work/starts"
}
starts_text() { awk '{ printf "%d ms first, then %d, %d, %d ms", $1, $2, $3, $4 }' "$work/starts"; }
# The middle one of the three usual starts.
starts_median() { cut -d' ' -f2-4 "$work/starts" | tr ' ' '\n' | sort -n | sed -n 2p; }

activate() { xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true; }
active_window() { xdotool getactivewindow 2>/dev/null || true; }
# Another program's window beside the measured one, active: the user working
# elsewhere while the measured window stays fully visible.
other_window() {
  xmessage -geometry 300x200+940+20 "another program" >/dev/null 2>&1 &
  other=$!
  pids+=($other)
  other_shown() { owid=$(xdotool search --onlyvisible --classname '^xmessage$' 2>/dev/null | head -n1) && [ -n "$owid" ]; }
  wait_for 10 other_shown || fail "the other window did not show"
  activate "$owid"
  sleep 1
  [ "$(active_window)" = "$owid" ] || fail "the other window did not become active"
}
close_other() {
  kill "$other" 2>/dev/null || true
  wait "$other" 2>/dev/null || true
}
minimise() {
  xdotool windowminimize --sync "$wid" >/dev/null 2>&1 || fail "could not minimise the window"
  sleep 2
}
say() { printf '%s\n' "$*"; }
shot() {
  [ -n "${TELMIR_BENCH_SHOTS:-}" ] || return 0
  mkdir -p "$TELMIR_BENCH_SHOTS"
  import -window "$wid" "$TELMIR_BENCH_SHOTS/$1.png" 2>/dev/null || say "bench: no photograph $1"
}

# How busy the machine was around the figures: the load average and the
# share of all cores in use, by anything, over the whole run.
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }
read -r busy0 all0 < <(busy_ticks)
load0=$(cut -d' ' -f1-3 /proc/loadavg)

say "window bench: openbox on Xvfb 1280x1024, GL renderer: $(TELMIR_GPU= "$build/effects_cost" --renderer 2>/dev/null || echo unknown)"
say "CPU over 20 s, % of one core, of the program and all its processes"

# The figures of a fresh start: start times, PSS after 10 s, CPU in front
# of the first view; in s_text, s_median, s_pss and s_cpu.
first_figures() {
  local who=$1 view=$2
  shift 2
  start_times "$@"
  s_text=$(starts_text)
  s_median=$(starts_median)
  say "$who: start to window shown: $s_text"
  sleep 10
  s_pss=$(pss_mib)
  say "$who: PSS after 10 s: $s_pss MiB ($(tree "$client" | wc -l) processes)"
  activate "$wid"
  sleep 2
  s_cpu=$(cpu_over 20)
  say "$who: in front, $view: $s_cpu"
}

# ---- the client ----
first_figures client "sign-in view" '^TELMIR$' "${TELMIR_BENCH_CLIENT:-$build/telmir-nocores}"
c_start=$s_text c_start_median=$s_median c_pss=$s_pss c_signin=$s_cpu

sign_in() {
  activate "$wid"
  xdotool mousemove --window "$wid" 229 312 click 1
  sleep 0.5
  xdotool key ctrl+a BackSpace
  xdotool type --delay 30 "$email"
  xdotool key Tab ctrl+a BackSpace
  xdotool type --delay 30 "$password"
  xdotool key Return
  wait_for 10 counter_at_least connection 1
}
sign_in || sign_in || fail "could not sign in"
sleep 3
c_offline=$(cpu_over 20)
say "client: in front, signed in, offline: $c_offline"

# The action button of the main view.
xdotool mousemove --window "$wid" 229 478 click 1
# Away from the button, whose hover look would otherwise stay.
xdotool mousemove --window "$wid" 20 20
connected() { counter_at_least stats 3; }
wait_for 20 connected || fail "did not connect"
sleep 2
c_connected=$(cpu_over 20)
shot connected
say "client: in front, connected, polling: $c_connected"

other_window
polls=$(counter stats)
c_inactive=$(cpu_over 20)
polls=$(($(counter stats) - polls))
shot inactive
say "client: visible but inactive, connected: $c_inactive ($polls statistics polls meanwhile)"
close_other

activate "$wid"
minimise
c_minimised=$(cpu_over 20)
say "client: minimised, connected: $c_minimised"
stop

# ---- the bare web view ----
[ -x "$build/bare_webview" ] || fail "no $build/bare_webview"
first_figures "bare web view" "static page" '^bare web view$' "$build/bare_webview" static
b_start=$s_text b_start_median=$s_median b_pss=$s_pss b_static=$s_cpu
stop
launch '^bare web view$' "$build/bare_webview" layer >/dev/null
activate "$wid"
sleep 2
b_layer=$(cpu_over 20)
say "bare web view: in front, one stepped full-window layer: $b_layer"
other_window
b_layer_inactive=$(cpu_over 20)
say "bare web view: visible but inactive, the same layer: $b_layer_inactive"
close_other
activate "$wid"
minimise
b_layer_minimised=$(cpu_over 20)
say "bare web view: minimised, the same layer: $b_layer_minimised"
stop

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
say ""
row() { printf '%-36s %-28s %s\n' "$@"; }
row "figure" "client" "bare web view"
row "in front, sign-in view" "${c_signin%% *} %" "-"
row "in front, signed in, offline" "${c_offline%% *} %" "${b_static%% *} % (static page)"
row "in front, connected, polling" "${c_connected%% *} %" "${b_layer%% *} % (stepped layer)"
row "visible but inactive, connected" "${c_inactive%% *} %" "${b_layer_inactive%% *} % (stepped layer)"
row "minimised, connected" "${c_minimised%% *} %" "${b_layer_minimised%% *} % (stepped layer)"
row "start to window shown" "$c_start" "$b_start"
row "PSS after 10 s" "$c_pss MiB" "$b_pss MiB"
say "start, middle of the three usual starts: $c_start_median / $b_start_median ms = $(ratio "$c_start_median" "$b_start_median") x the bare web view's"
say "PSS: $c_pss / $b_pss MiB = $(ratio "$c_pss" "$b_pss") x the bare web view's"
read -r busy1 all1 < <(busy_ticks)
say "machine: $(nproc) cores, load average $load0 at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(awk -v b=$((busy1 - busy0)) -v a=$((all1 - all0)) 'BEGIN { printf "%.0f", 100 * b / a }') % of all cores busy over the run"
