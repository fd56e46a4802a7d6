# Shared by the tunnel benchmark and the tunnel demo: two network namespaces joined by a veth pair,
# client 192.168.77.1 and gateway 192.168.77.2, tunnel network 10.9.0.0/24 (gateway .1, client .2).
# Everything started here is remembered by process id and ended by tunnel_stop (tunnel_cleanup also removes the
# work folder TUN_TMP, made here unless the script sourcing this file made it).

TUN_TAG="tvb$$"
CLIENT_NS="${TUN_TAG}c"
GATEWAY_NS="${TUN_TAG}g"
GATEWAY_IF="wg${TUN_TAG}g"
CLIENT_IF="wg${TUN_TAG}c"
TUN_PIDS=()
TUN_TMP=${TUN_TMP:-$(mktemp -d /tmp/tavro-tunnel.XXXXXX)}

tunnel_stop() {
  local pid
  for pid in "${TUN_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  TUN_PIDS=()
  ip netns del "$CLIENT_NS" 2>/dev/null || true
  ip netns del "$GATEWAY_NS" 2>/dev/null || true
}

tunnel_cleanup() {
  tunnel_stop
  rm -rf "$TUN_TMP"
}

# Waits until a wireguard-go interface's control socket is there.
wait_for_wg() {
  local i
  for i in $(seq 100); do
    [[ -S /var/run/wireguard/$1.sock ]] && return 0
    sleep 0.05
  done
  echo "wireguard-go did not start ($1)" >&2
  return 1
}

tunnel_keys() {
  GATEWAY_KEY=$(wg genkey); GATEWAY_PUB=$(echo "$GATEWAY_KEY" | wg pubkey)
  CLIENT_KEY=$(wg genkey); CLIENT_PUB=$(echo "$CLIENT_KEY" | wg pubkey)
}

# Fresh namespaces joined by the veth pair.
tunnel_namespaces() {
  ip netns add "$CLIENT_NS"
  ip netns add "$GATEWAY_NS"
  ip -n "$CLIENT_NS" link set lo up
  ip -n "$GATEWAY_NS" link set lo up
  ip -n "$CLIENT_NS" link add veth0 type veth peer name veth1 netns "$GATEWAY_NS"
  ip -n "$CLIENT_NS" addr add 192.168.77.1/24 dev veth0
  ip -n "$GATEWAY_NS" addr add 192.168.77.2/24 dev veth1
  ip -n "$CLIENT_NS" link set veth0 up
  ip -n "$GATEWAY_NS" link set veth1 up
}

# Fresh namespaces and the gateway's wireguard-go (accepting the client's tunnel address and any further
# addresses given, such as terminal users' virtual ones).
tunnel_setup() {
  tunnel_namespaces
  local allowed=10.9.0.2/32 extra
  for extra in "$@"; do
    allowed+=",$extra/32"
  done
  ip netns exec "$GATEWAY_NS" wireguard-go -f "$GATEWAY_IF" >/dev/null 2>&1 &
  TUN_PIDS+=($!)
  wait_for_wg "$GATEWAY_IF"
  echo "$GATEWAY_KEY" >"$TUN_TMP/gateway.key"
  ip netns exec "$GATEWAY_NS" wg set "$GATEWAY_IF" private-key "$TUN_TMP/gateway.key" listen-port 51820 \
    peer "$CLIENT_PUB" allowed-ips "$allowed"
  ip -n "$GATEWAY_NS" addr add 10.9.0.1/24 dev "$GATEWAY_IF"
  ip -n "$GATEWAY_NS" link set "$GATEWAY_IF" mtu 1420 up
}

# The client side as our tunnel ("$1" = the client program, further arguments = routed networks).
start_tavro_client() {
  local program=$1
  shift
  TAVRO_STATE_DIR="$TUN_TMP/state" ip netns exec "$CLIENT_NS" "$program" "$CLIENT_KEY" "$GATEWAY_PUB" \
    192.168.77.2 51820 10.9.0.2/24 "$@" >"$TUN_TMP/client.out" 2>"$TUN_TMP/client.log" &
  TUN_PIDS+=($!)
  local i
  for i in $(seq 100); do
    grep -q . "$TUN_TMP/client.out" 2>/dev/null && break
    sleep 0.05
  done
  grep -qx up "$TUN_TMP/client.out"
}

# The client side as a second wireguard-go.
start_wg_client() {
  ip netns exec "$CLIENT_NS" wireguard-go -f "$CLIENT_IF" >/dev/null 2>&1 &
  TUN_PIDS+=($!)
  wait_for_wg "$CLIENT_IF"
  echo "$CLIENT_KEY" >"$TUN_TMP/client.key"
  ip netns exec "$CLIENT_NS" wg set "$CLIENT_IF" private-key "$TUN_TMP/client.key" \
    peer "$GATEWAY_PUB" endpoint 192.168.77.2:51820 allowed-ips 10.9.0.0/24
  ip -n "$CLIENT_NS" addr add 10.9.0.2/24 dev "$CLIENT_IF"
  ip -n "$CLIENT_NS" link set "$CLIENT_IF" mtu 1420 up
  ip netns exec "$CLIENT_NS" ping -q -c 1 -W 5 10.9.0.1 >/dev/null
}

# iperf3 both ways and a ping series through the tunnel; sets result_<label>_up, _down (bits/s) and _rtt (ms).
tunnel_measure() {
  local label=$1 seconds=$2 out direction
  for direction in up down; do
    local flag=()
    [[ $direction == down ]] && flag=(-R)
    ip netns exec "$GATEWAY_NS" iperf3 -s -1 -B 10.9.0.1 >/dev/null 2>&1 &
    local server=$!
    sleep 0.3
    out=$(ip netns exec "$CLIENT_NS" iperf3 -c 10.9.0.1 -t "$seconds" -O 1 -J "${flag[@]}")
    wait "$server" 2>/dev/null || true
    # The receiver's total of the run (the "sum_received" object at the end of the report).
    printf -v "result_${label}_${direction}" '%s' \
      "$(echo "$out" | grep -A8 '"sum_received"' | grep -m1 '"bits_per_second"' | sed 's/.*:[[:space:]]*\([0-9.e+]*\).*/\1/')"
  done
  local rtt
  rtt=$(ip netns exec "$CLIENT_NS" ping -q -c 50 -i 0.02 10.9.0.1 | sed -n 's|.* = [0-9.]*/\([0-9.]*\)/.*|\1|p')
  printf -v "result_${label}_rtt" '%s' "$rtt"
}

# CPU seconds (user and system) a running process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# CPU clock ticks (user and system) a running process has used so far.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Our tunnel program on the gateway side, answering the client's handshake ("$1" = the program). Both ends are
# connected sockets, so each must send from the port the other one expects: the namespace's only ephemeral port
# while the socket is made is the WireGuard port.
start_tavro_responder() {
  local program=$1 range
  range=$(ip netns exec "$GATEWAY_NS" sysctl -n net.ipv4.ip_local_port_range)
  ip netns exec "$GATEWAY_NS" sysctl -q -w net.ipv4.ip_local_port_range="51820 51820"
  mkdir -p "$TUN_TMP/responder"
  TAVRO_STATE_DIR="$TUN_TMP/responder" ip netns exec "$GATEWAY_NS" "$program" "$GATEWAY_KEY" "$CLIENT_PUB" \
    192.168.77.1 51820 10.9.0.1/24 >"$TUN_TMP/responder.out" 2>"$TUN_TMP/responder.log" &
  TUN_PIDS+=($!)
  # The socket exists once the program has said whether a handshake came back.
  local i
  for i in $(seq 200); do
    grep -q . "$TUN_TMP/responder.out" 2>/dev/null && break
    sleep 0.05
  done
  ip netns exec "$GATEWAY_NS" sysctl -q -w net.ipv4.ip_local_port_range="$range"
}

# Our tunnel program on the client side sending from the WireGuard port (for the responder above).
start_tavro_client_on_port() {
  local program=$1 range
  range=$(ip netns exec "$CLIENT_NS" sysctl -n net.ipv4.ip_local_port_range)
  ip netns exec "$CLIENT_NS" sysctl -q -w net.ipv4.ip_local_port_range="51820 51820"
  local status=0
  start_tavro_client "$program" || status=$?
  ip netns exec "$CLIENT_NS" sysctl -q -w net.ipv4.ip_local_port_range="$range"
  return "$status"
}

# iperf3 both ways to "$3" and a ping series, with the CPU the two tunnel ends ("$4", "$5": process ids, or 0
# for none) and the two iperf3 ends used meanwhile. Prints "label metric value" lines: up/down bits per second,
# rtt in ms, and for each direction CPU microseconds per packet (received bytes / 1368, a full tunnel segment)
# of the client, gateway, iperf3 client and iperf3 server.
tunnel_measure_cpu() {
  local label=$1 seconds=$2 target=$3 client_pid=$4 gateway_pid=$5 direction out hz
  hz=$(getconf CLK_TCK)
  for direction in up down; do
    local flag=() c0=0 g0=0 c1=0 g1=0
    [[ $direction == down ]] && flag=(-R)
    ip netns exec "$GATEWAY_NS" iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
    local server=$!
    sleep 0.3
    ((client_pid)) && c0=$(cpu_ticks "$client_pid")
    ((gateway_pid)) && g0=$(cpu_ticks "$gateway_pid")
    out=$(ip netns exec "$CLIENT_NS" iperf3 -c "$target" -t "$seconds" -J "${flag[@]}")
    ((client_pid)) && c1=$(cpu_ticks "$client_pid")
    ((gateway_pid)) && g1=$(cpu_ticks "$gateway_pid")
    wait "$server" 2>/dev/null || true
    echo "$out" | python3 -c '
import json, sys
label, direction, hz, c, g = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
end = json.load(sys.stdin)["end"]
received = end["sum_received"]
packets = max(received["bytes"] / 1368.0, 1.0)
seconds = received["seconds"]
cpu = end["cpu_utilization_percent"]
print(label, direction, received["bits_per_second"])
if c: print(label, direction + "_cpu_client", c / hz * 1e6 / packets)
if g: print(label, direction + "_cpu_gateway", g / hz * 1e6 / packets)
print(label, direction + "_cpu_iperf_client", cpu["host_total"] / 100 * seconds * 1e6 / packets)
print(label, direction + "_cpu_iperf_server", cpu["remote_total"] / 100 * seconds * 1e6 / packets)
' "$label" "$direction" "$hz" "$((c1 - c0))" "$((g1 - g0))"
  done
  local rtt
  rtt=$(ip netns exec "$CLIENT_NS" ping -q -c 50 -i 0.02 "$target" | sed -n 's|.* = [0-9.]*/\([0-9.]*\)/.*|\1|p')
  echo "$label rtt $rtt"
}
