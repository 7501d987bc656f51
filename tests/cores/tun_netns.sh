#!/usr/bin/env bash
# Tunnel mode with the real sing-box, end to end, in two network namespaces
# made for this run and joined by a veth pair; nothing leaves them.
#
#   node ns:   veth 10.201.0.1/24, the stand-in site and a real node on it,
#              the target 10.201.1.1 (on lo) that tells whom it sees
#   client ns: veth 10.201.0.2/24, default route to the node ns, and
#              telmir-headless built with its resolver and delay-test host
#              pointed at the target
#
# A TCP connection from the client ns to the target goes through the tunnel
# and arrives from the node (10.201.1.1 itself), not from 10.201.0.2;
# Disconnect restores the client ns's routes and rules.
#
# Usage: tun_netns.sh BUILD_DIR NETNS_HEADLESS XRAY
set -euo pipefail
build=$1 headless=$2 xray=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: network namespaces with a veth pair need root here" >&2
  exit 1
fi
for tool in ip python3 curl; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing" >&2; exit 1; }
done

. "$(dirname "$0")/netns_pair.sh"
routes_before=$(inc ip route show table all; inc ip rule show)

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/home/run"
export GSETTINGS_BACKEND=keyfile DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
coproc HOST { TELMIR_SITE_URL="$url" ip netns exec "$client" "$headless" 2>"$work/client.err"; }
pids+=($HOST_PID)

answer=$(call Login '["demo@telmir.example","demo"]')
[[ $answer == *'"ok":true'* ]] || fail "Login: $answer"
answer=$(call Connect)
[[ $answer == *'"connected":true'* ]] || fail "Connect: $answer"
[[ $answer == *'"active_node":"АВТО"'* ]] || fail "Connect: $answer"
core=$(pgrep -f "TELMIR/sing-box run -c" | head -1 || true)
[ -n "$core" ] || fail "no sing-box runs"

tunneled=$(seen_as 10.201.1.1 50 0.2)
[ "$tunneled" = "10.201.1.1" ] || fail "through the tunnel the target should see the node, saw '$tunneled'"
tun_routes=$(inc ip route show table all)
[[ $tun_routes == *172.19.0.* ]] || fail "no route through the TUN interface"

answer=$(call Disconnect)
[[ $answer == *'"ok":true'* ]] || fail "Disconnect: $answer"
for _ in $(seq 100); do kill -0 "$core" 2>/dev/null || break; sleep 0.05; done
kill -0 "$core" 2>/dev/null && fail "sing-box still runs after Disconnect"
for _ in $(seq 100); do
  [ "$(inc ip route show table all; inc ip rule show)" = "$routes_before" ] && break
  sleep 0.05
done
[ "$(inc ip route show table all; inc ip rule show)" = "$routes_before" ] || fail "routes not restored:
$(diff <(echo "$routes_before") <(inc ip route show table all; inc ip rule show))"
after=$(seen)
[ "$after" = "10.201.0.2" ] || fail "after Disconnect the target should see 10.201.0.2 again, saw '$after'"

exec {HOST[1]}>&-
wait "$HOST_PID" || fail "the client did not exit 0"
echo "tunnel mode: direct from $direct, through the tunnel from $tunneled, routes restored"
