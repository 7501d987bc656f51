#!/usr/bin/env bash
# Installs the built client into a temporary prefix, checks what arrived
# (a valid menu entry, every icon size, a program that runs from there);
# installs it again and uninstalls it under a running client, which must not
# notice, while clients that start during the install find a whole program;
# then expects nothing of it left.
#   install_test.sh SOURCE_DIR
set -euo pipefail
src=$1
prefix=$(mktemp -d)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT
fail() { echo "install: $*" >&2; [ -f "$work/client.err" ] && sed 's/^/client: /' "$work/client.err" >&2; exit 1; }

"$src/scripts/install" --no-build "$prefix" >/dev/null
desktop-file-validate "$prefix/share/applications/telmir.desktop" || fail "the menu entry is not valid"
[ -f "$prefix/share/icons/hicolor/scalable/apps/telmir.svg" ] || fail "no scalable icon"
for size in 16 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/telmir.png"
  [ -f "$png" ] || fail "no ${size}px icon"
  file "$png" | grep -q "PNG image data, $size x $size" || fail "the ${size}px icon is $(file -b "$png")"
done
[ -f "$prefix/share/man/man1/telmir.1" ] || fail "no manual page"
policy="$prefix/share/polkit-1/actions/org.telmir.client.policy"
python3 - "$policy" "$prefix/bin" <<'PY' || fail "the polkit actions do not name the installed programs"
import sys, xml.etree.ElementTree as ET
paths = {a.get("id"): {n.get("key"): n.text for n in a.iter("annotate")}
         for a in ET.parse(sys.argv[1]).getroot().iter("action")}
want = {sys.argv[2] + "/telmir", sys.argv[2] + "/telmir-headless"}
got = {p["org.freedesktop.policykit.exec.path"] for p in paths.values()}
assert got == want, got
assert all(p["org.freedesktop.policykit.exec.argv1"] == "--authorize-tunnel" for p in paths.values())
PY
version=$(env -u DISPLAY "$prefix/bin/telmir" --version) || fail "the installed client does not run"
[ "$version" = "telmir 0.2.0" ] || fail "the installed client says '$version'"
[ "$("$prefix/bin/telmir-headless" --version)" = "telmir-headless 0.2.0" ] || fail "the installed headless host"
echo "install: $(find "$prefix" -type f | wc -l) files, entry valid, icons 16-256 and scalable, --version from there"

# The installed headless host as the running client, in a runtime folder of
# its own (its single-instance lock), asked over a pipe that stays open.
mkdir -m 700 "$work/run" "$work/config" "$work/data"
mkfifo "$work/in"
XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  GSETTINGS_BACKEND=memory DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
  TELMIR_SITE_URL=http://127.0.0.1:9 \
  "$prefix/bin/telmir-headless" <"$work/in" >"$work/client.out" 2>"$work/client.err" &
client=$!
pids+=("$client")
exec 3>"$work/in"
ask() {
  printf '{"id":%d,"call":"Mode"}\n' "$1" >&3
  for _ in $(seq 100); do
    grep -q "\"id\":$1,\"ok\":true,\"result\":\"tun\"" "$work/client.out" && return 0
    sleep 0.1
  done
  fail "the running client did not answer call $1 $2"
}
ask 1 "after it started"

# Clients keep starting while the client is installed over itself.
(
  while [ ! -e "$work/stop" ]; do
    "$prefix/bin/telmir-headless" --version >/dev/null 2>>"$work/starts.err" || echo x >>"$work/failed"
    echo x >>"$work/started"
  done
) &
starter=$!
pids+=("$starter")
for _ in 1 2 3; do "$src/scripts/install" --no-build "$prefix" >/dev/null; done
touch "$work/stop"
wait "$starter"
[ ! -s "$work/failed" ] ||
  fail "$(wc -l <"$work/failed") of $(wc -l <"$work/started") clients started during the install failed: $(sort -u "$work/starts.err" | head -n3)"
ask 2 "after the install"
[ "$("$prefix/bin/telmir-headless" --version)" = "telmir-headless 0.2.0" ] || fail "the reinstalled program"
find "$prefix" -name '.telmir-install.*' | grep -q . && fail "the install left its staging folder"
echo "install: installed 3 times under a running client; $(wc -l <"$work/started") clients started meanwhile, all whole"

"$src/scripts/uninstall" "$prefix" >/dev/null
ask 3 "after the uninstall"
exec 3>&-
status=0
wait "$client" || status=$?
[ "$status" = 0 ] || fail "the running client exited with $status after the uninstall"
echo "install: the running client answered after the uninstall and exited 0"

left=$(find "$prefix" -type f)
[ -z "$left" ] || fail "left after uninstall: $left"
echo "install: uninstall left no file"
