#!/usr/bin/env bash
# Without a usable display the client prints "Error: <why>" on standard
# error and exits with status 0:  no_display.sh TELMIR_EXECUTABLE
set -uo pipefail
client=$1
check() {
  local what=$1 expected=$2
  shift 2
  local err status
  err=$("$@" "$client" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "no_display: $what: exit status $status" >&2
    return 1
  fi
  if ! grep -qx "$expected" <<<"$err"; then
    echo "no_display: $what: expected the line '$expected' on standard error, got: $err" >&2
    return 1
  fi
  echo "no_display: $what: ok"
}
check "no DISPLAY" "Error: cannot open display" env -u DISPLAY -u WAYLAND_DISPLAY TELMIR_SITE_URL=http://127.0.0.1:1 &&
  check "a display nobody serves" "Error: cannot open display: :9999" env -u WAYLAND_DISPLAY DISPLAY=:9999 TELMIR_SITE_URL=http://127.0.0.1:1
