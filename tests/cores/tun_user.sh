#!/usr/bin/env bash
# Tunnel mode for a user who is not root, with the real sing-box in the two
# network namespaces of netns_pair.sh. The client runs as a user made for
# this test, from a root-owned prefix, with a stand-in for pkexec whose answer
# the test sets. The user's /dev/net/tun is a node of its own in a private
# mount namespace (the machine's is root's only); nothing of the machine's
# devices changes.
#
# Usage: tun_user.sh BUILD_DIR NETNS_HEADLESS XRAY SINGBOX PKEXEC_STANDIN
set -euo pipefail
build=$1 headless=$2 xray=$3 singbox=$4 standin=$5

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: a test user, a setuid stand-in and network namespaces need root here" >&2
  exit 1
fi
for tool in ip python3 curl useradd runuser; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing" >&2; exit 1; }
done

state=/var/lib/telmir
made_state=0
[ -e "$state" ] || made_state=1
user=telmirtun$$ other=telmirot$$
prefix=/opt/telmir-tun-test-$$
extra_cleanup() {
  pkill -KILL -u "$user" 2>/dev/null || true
  sleep 0.2
  for u in "$user" "$other"; do
    if uid=$(id -u "$u" 2>/dev/null); then
      rm -rf "$state/tun/$uid" "/tmp/telmir-$uid"
      userdel -r "$u" 2>/dev/null || true
    fi
  done
  if [ "$made_state" = 1 ]; then rm -rf "$state"; fi
  rm -rf "$prefix"
}
. "$(dirname "$0")/netns_pair.sh"
chmod 755 "$work"

useradd -m -d "$work/$user" -s /bin/sh "$user"
useradd -m -d "$work/$other" -s /bin/sh "$other"
uid=$(id -u "$user")
copy=$state/tun/$uid/sing-box
mkdir -p "$prefix/bin"
install -m 0755 "$headless" "$prefix/bin/telmir-headless"
install -m 4755 "$standin" "$prefix/pkexec"
answer() { echo "$1" >"$prefix/pkexec-answer"; }
asked() { [ -f "$prefix/pkexec-calls" ] && wc -l <"$prefix/pkexec-calls" || echo 0; }

# The client as the test user in the client ns, with a tun node of its own.
start_client() {
  coproc HOST {
    inc sh -c '
      mount -t tmpfs -o mode=755 tmpfs /dev/net && mknod -m 666 /dev/net/tun c 10 200 &&
      exec runuser -u "$1" -- env -i PATH=/usr/bin:/bin HOME="$2" TELMIR_SITE_URL="$3" \
        TELMIR_PKEXEC="$4" GSETTINGS_BACKEND=memory DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
        "$5"' sh "$user" "$work/$user" "$url" "$prefix/pkexec" "$prefix/bin/telmir-headless" \
      2>>"$work/client.err"
  }
  host_pid=$HOST_PID
  pids+=("$host_pid")
  answer_of Login '["demo@telmir.example","demo"]' '"ok":true'
}
answer_of() { # answer_of NAME ARGS EXPECTED-PART
  local got
  got=$(call "$1" "$2")
  [[ $got == *"$3"* ]] || fail "$1: expected $3, got $got"
}
core_pid() { pgrep -u "$user" -f "tun/$uid/sing-box run -c" | head -1 || true; }
client_pid() { pgrep -u "$user" -f "$prefix/bin/telmir-headless" | head -1 || true; }
wait_gone() { for _ in $(seq 150); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done; return 1; }
routes_before=$(inc ip route show table all; inc ip rule show)
routes_back() {
  for _ in $(seq 100); do
    [ "$(inc ip route show table all; inc ip rule show)" = "$routes_before" ] && return 0
    sleep 0.05
  done
  return 1
}

start_client

# Cancelled, then refused: the Parts' style of text, nothing installed.
answer cancel
answer_of Connect '[]' 'запрос отменён; режим proxy работает без них'
answer deny
answer_of Connect '[]' 'доступ не выдан; режим proxy работает без них'
[ "$(asked)" = 2 ] || fail "expected two prompts, saw $(asked)"
grep -qx "$uid $prefix/bin/telmir-headless --authorize-tunnel" "$prefix/pkexec-calls" ||
  fail "the prompt ran something else: $(cat "$prefix/pkexec-calls")"
[ ! -e "$copy" ] || fail "a refused grant left $copy"
[ -z "$(core_pid)" ] || fail "a core runs without rights"

# Proxy mode needs no rights and keeps working.
answer_of SetMode '["proxy"]' '"ok":true'
answer_of Connect '[]' '"connected":true'
via_proxy=$(inc curl -sS -m 10 -x http://127.0.0.1:1081 http://10.201.1.1:8080/ 2>&1 || true)
[ "$via_proxy" = "10.201.1.1" ] || fail "proxy mode after a refusal: the target saw '$via_proxy'"
answer_of Disconnect '[]' '"ok":true'
answer_of SetMode '["tun"]' '"ok":true'

# Allowed: the copy is made once and runs with CAP_NET_ADMIN, as the user.
answer allow
answer_of Connect '[]' '"connected":true'
[ "$(asked)" = 3 ] || fail "expected a third prompt, saw $(asked)"
core=$(core_pid)
[ -n "$core" ] || fail "no allowed sing-box runs"
capeff=$(awk '/^CapEff/ {print $2}' "/proc/$core/status")
(( (16#$capeff >> 12) & 1 )) || fail "sing-box runs without CAP_NET_ADMIN (CapEff $capeff)"
core_uid=$(awk '/^Uid/ {print $2}' "/proc/$core/status")
[ "$core_uid" = "$uid" ] || fail "sing-box runs as uid $core_uid, not the user's $uid"
cmp -s "$copy" "$singbox" || fail "the allowed copy is not the carried core"
[ "$(stat -c '%U %a' "$state/tun/$uid")" = "root 750" ] || fail "folder: $(stat -c '%U:%G %a' "$state/tun/$uid")"
tunneled=$(seen_as 10.201.1.1 50 0.2)
[ "$tunneled" = "10.201.1.1" ] || fail "through the user's tunnel the target should see the node, saw '$tunneled'"
answer_of Disconnect '[]' '"ok":true'
wait_gone "$core" || fail "sing-box still runs after Disconnect"
routes_back || fail "routes not restored after Disconnect"

# No second prompt; a killed client takes its privileged core with it.
answer deny
answer_of Connect '[]' '"connected":true'
[ "$(asked)" = 3 ] || fail "asked again although the copy is in place"
core=$(core_pid)
[ -n "$core" ] || fail "no sing-box on the second Connect"
kill -KILL "$(client_pid)"
wait_gone "$core" || fail "the privileged sing-box outlived the killed client"
routes_back || fail "routes not restored after the client was killed"
wait "$host_pid" 2>/dev/null || true

# Another user can neither run nor read the first user's copy.
if runuser -u "$other" -- "$copy" version >/dev/null 2>&1; then fail "$other ran $user's copy"; fi
if runuser -u "$other" -- cat "$copy" >/dev/null 2>&1; then fail "$other read $user's copy"; fi

# A copy that differs from the carried core is never run: a new prompt.
start_client
marker=$work/tampered-ran
printf '#!/bin/sh\ntouch %s\n' "$marker" >"$copy"
answer_of Connect '[]' 'доступ не выдан'
[ "$(asked)" = 4 ] || fail "a differing copy did not ask again"
[ ! -e "$marker" ] || fail "the tampered copy ran"
answer allow
answer_of Connect '[]' '"connected":true'
cmp -s "$copy" "$singbox" || fail "the new grant did not restore the copy"
answer_of Disconnect '[]' '"ok":true'

# An unsafe way to the copy is refused without asking.
chmod o+w "$state/tun"
answer_of Connect '[]' "небезопасный путь к ядру режима tun: $state/tun: доступна на запись не только владельцу"
chmod o-w "$state/tun"
mkdir -p "$work/planted" && cp "$singbox" "$work/planted/sing-box" && chown -R "$user" "$work/planted"
mv "$state/tun/$uid" "$state/tun/$uid.real"
ln -s "$work/planted" "$state/tun/$uid"
answer_of Connect '[]' "небезопасный путь к ядру режима tun: $state/tun/$uid: символическая ссылка"
rm "$state/tun/$uid" && mv "$state/tun/$uid.real" "$state/tun/$uid"
[ "$(asked)" = 5 ] || fail "an unsafe path led to a prompt ($(asked))"
[ -z "$(core_pid)" ] || fail "a core runs from an unsafe path"

exec {HOST[1]}>&-
wait "$host_pid" || fail "the client did not exit 0"
echo "tunnel mode as $user: cancel and refusal refused, proxy mode kept, allowed once with CapEff $capeff," \
  "traffic from $tunneled, killed client took the core, tampered copy never ran, unsafe paths refused"
