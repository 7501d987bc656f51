#!/usr/bin/env bash
# Installs the built client into a temporary prefix, checks what arrived
# (a valid menu entry, every icon size, a program that runs from there), then
# uninstalls and expects nothing of it left.
#   install_test.sh SOURCE_DIR
set -euo pipefail
src=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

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

"$src/scripts/uninstall" "$prefix" >/dev/null
left=$(find "$prefix" -type f)
[ -z "$left" ] || fail "left after uninstall: $left"
echo "install: uninstall left no file"
