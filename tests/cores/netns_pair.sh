# Sourced by the tunnel-mode tests: two network namespaces made for this run
# and joined by a veth pair, nothing leaves them.
#
#   node ns:   veth 10.201.0.1/24, the stand-in site and a real node on it,
#              the target 10.201.1.1 (on lo) that tells whom it sees
#   client ns: veth 10.201.0.2/24, default route to the node ns
#
# Needs: build (the build folder) and xray (the node's core). Gives: inn/inc
# (run in the node/client ns), url (the site), seen and seen_as (whom the
# target sees from the client ns), direct, work (a private folder), pids
# (killed at the end), fail, call (a call to the client coproc HOST). A script
# may define extra_cleanup, run first at the end.
id=$$
node=telmir-node-$id client=telmir-client-$id
work=$(mktemp -d)
pids=()
cleanup() {
  if declare -F extra_cleanup >/dev/null; then extra_cleanup || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$node" 2>/dev/null || true
  ip netns del "$client" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/*.log "$work"/*.err; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; } >&2; done
  exit 1
}

ip netns add "$node"
ip netns add "$client"
ip link add "vc$id" type veth peer name "vn$id"
ip link set "vc$id" netns "$client"
ip link set "vn$id" netns "$node"
inn() { ip netns exec "$node" "$@"; }
inc() { ip netns exec "$client" "$@"; }
# No IPv6 on the pair: its link-local addresses arrive whenever address
# autoconfiguration gets to them, and would show as a change of routes.
for ns in "$node" "$client"; do
  for dev in "vc$id" "vn$id"; do
    if ip netns exec "$ns" test -e "/proc/sys/net/ipv6/conf/$dev/disable_ipv6"; then
      ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1"
    fi
  done
done
inn ip link set lo up
inn ip addr add 10.201.0.1/24 dev "vn$id"
inn ip addr add 10.201.1.1/32 dev lo
inn ip link set "vn$id" up
inc ip link set lo up
inc ip addr add 10.201.0.2/24 dev "vc$id"
inc ip link set "vc$id" up
inc ip route add default via 10.201.0.1

# The target answers with the address it sees.
inn python3 -c '
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("10.201.1.1", 8080), H).serve_forever()' >"$work/target.log" 2>&1 &
pids+=($!)

inn "$build/telmir-devsite" --listen 10.201.0.1 --port 0 --node "$xray" --node-listen 10.201.0.1 \
  --node-log "$work/node.log" >"$work/site.out" 2>"$work/site.err" &
pids+=($!)
url=""
for _ in $(seq 200); do
  url=$(sed -n '1s/^listening on //p' "$work/site.out")
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || fail "the stand-in site did not start"

seen() { inc curl -sS -m 10 --noproxy '*' http://10.201.1.1:8080/ 2>&1 || true; }
# seen_as ADDRESS TRIES PAUSE: what the target saw last, once it saw ADDRESS
# or the tries ran out.
seen_as() {
  local saw=""
  for _ in $(seq "$2"); do
    saw=$(seen)
    [ "$saw" = "$1" ] && break
    sleep "$3"
  done
  printf '%s' "$saw"
}
direct=$(seen_as 10.201.0.2 100 0.05)
[ "$direct" = "10.201.0.2" ] || fail "without the tunnel the target should see 10.201.0.2, saw '$direct'"

n=0
call() { # call NAME [ARGS-JSON]: prints the client's answer line
  n=$((n + 1))
  printf '{"id":%d,"call":"%s","args":%s}\n' "$n" "$1" "${2:-[]}" >&"${HOST[1]}"
  local line
  IFS= read -r -t 30 line <&"${HOST[0]}" || fail "no answer to $1"
  printf '%s\n' "$line"
}
