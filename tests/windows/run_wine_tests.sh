#!/usr/bin/env bash
# Builds the windows preset and runs its tests under Wine, without a display
# and without a question: a private Wine prefix made once for the run, one
# wine server kept for the run (its output on /dev/null), Wine's debug output
# off. Then the headless client against the stand-in site (build/, Linux).
# As root everything runs in a network namespace of its own (proxy mode's
# ports 1080 and 1081 are fixed); otherwise the headless scenarios need
# those ports free on this machine.
#
#   tests/windows/run_wine_tests.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" != "--inside" ]; then
  [ "${1:-}" = "--no-build" ] || scripts/build windows
  # The stand-in site and the node's xray, for the Linux side of the scenarios.
  [ -x build/telmir-devsite ] || cmake --build build --target telmir-devsite
  if [ "$(id -u)" -eq 0 ]; then
    exec tests/run_in_netns.sh "$0" --inside
  fi
  exec "$0" --inside
fi

start=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/telmir-wine.XXXXXX")
export TELMIR_WINE_WORK=$work
export WINEPREFIX=$work/prefix WINEDEBUG=-all DISPLAY=
# No Mono or Gecko installer questions while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
sites=
cleanup() {
  [ -z "$sites" ] || kill "$sites" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
wineboot -i >/dev/null 2>&1
# Go programs (the cores) need ProcessPrng of bcryptprimitives.dll, which
# Wine 8 lacks; Windows 8 and later have it (see bcryptprimitives_wine.c).
system32=$WINEPREFIX/drive_c/windows/system32
if [ ! -e "$system32/bcryptprimitives.dll" ]; then
  cp build-windows/bcryptprimitives.dll "$system32/"
  echo "this Wine has no bcryptprimitives.dll: the tests' stand-in is used"
fi
echo "wine prefix ready in $(($(date +%s) - start)) s"

# Test servers for the HTTP transport, one of them HTTPS under an authority
# made for this run (the tests put it into the prefix's trusted roots).
tls=$work/tls
mkdir -p "$tls"
# An authority and a server certificate for localhost and 127.0.0.1 under it.
certificates() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$tls/$1-ca-key.pem" -out "$tls/$1-ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/$1-key.pem" \
    -out "$tls/$1.csr" >/dev/null 2>&1
  openssl x509 -req -in "$tls/$1.csr" -CA "$tls/$1-ca.pem" -CAkey "$tls/$1-ca-key.pem" \
    -CAcreateserial -days 2 -out "$tls/$1.pem" \
    -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') \
    >/dev/null 2>&1
}
certificates server "TELMIR Wine Test CA"
certificates stranger "Other Test CA"
python3 tests/windows/scripted_sites.py "$tls/server.pem" "$tls/server-key.pem" \
  "$tls/stranger.pem" "$tls/stranger-key.pem" >"$tls/sites.out" 2>"$tls/sites.err" &
sites=$!
for _ in $(seq 100); do
  [ -s "$tls/sites.out" ] && break
  sleep 0.05
done
[ -s "$tls/sites.out" ] || { cat "$tls/sites.err"; echo "the test servers did not start" >&2; exit 1; }
export TELMIR_WINE_SCRIPTED_SITES=$(head -n1 "$tls/sites.out")
export TELMIR_WINE_TLS_CA="Z:${tls//\//\\}\\server-ca.pem"

failed=()
total=0
for t in $(cat build-windows/windows_tests.txt); do
  out=$work/$t.log
  if (cd build-windows && timeout 300 wine "./$t.exe" --gtest_brief=1) >"$out" 2>&1; then
    n=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$out")
    total=$((total + ${n:-0}))
    echo "$t: ${n:-?} passed"
    # Where this Wine differs from Windows, said by the test itself.
    grep -a '^\[   WINE   \]' "$out" || true
  else
    cat "$out"
    failed+=("$t")
  fi
done
echo "windows unit tests under wine: $total passed, ${#failed[@]} programs failed"

if ! python3 tests/windows/headless_wine.py build-windows build/telmir-devsite \
  "$(scripts/cores --dir linux/amd64)/xray"; then
  failed+=(headless_wine)
fi
echo "wine leg: $(($(date +%s) - start)) s"
if ((${#failed[@]})); then
  echo "failed under wine: ${failed[*]}" >&2
  exit 1
fi
