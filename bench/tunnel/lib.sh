# Shared by the tunnel benchmark and the tunnel demo: two network namespaces joined by a veth pair,
# client 192.168.77.1 and gateway 192.168.77.2, tunnel network 10.9.0.0/24 (gateway .1, client .2).
# Everything started here is remembered by process id and ended by tunnel_cleanup.

TUN_TAG="tvb$$"
CLIENT_NS="${TUN_TAG}c"
GATEWAY_NS="${TUN_TAG}g"
GATEWAY_IF="wg${TUN_TAG}g"
CLIENT_IF="wg${TUN_TAG}c"
TUN_PIDS=()
TUN_TMP=$(mktemp -d /tmp/tavro-tunnel.XXXXXX)

tunnel_cleanup() {
  local pid
  for pid in "${TUN_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  TUN_PIDS=()
  ip netns del "$CLIENT_NS" 2>/dev/null || true
  ip netns del "$GATEWAY_NS" 2>/dev/null || true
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

# Fresh namespaces and the gateway's wireguard-go.
tunnel_setup() {
  ip netns add "$CLIENT_NS"
  ip netns add "$GATEWAY_NS"
  ip -n "$CLIENT_NS" link set lo up
  ip -n "$GATEWAY_NS" link set lo up
  ip -n "$CLIENT_NS" link add veth0 type veth peer name veth1 netns "$GATEWAY_NS"
  ip -n "$CLIENT_NS" addr add 192.168.77.1/24 dev veth0
  ip -n "$GATEWAY_NS" addr add 192.168.77.2/24 dev veth1
  ip -n "$CLIENT_NS" link set veth0 up
  ip -n "$GATEWAY_NS" link set veth1 up

  ip netns exec "$GATEWAY_NS" wireguard-go -f "$GATEWAY_IF" >/dev/null 2>&1 &
  TUN_PIDS+=($!)
  wait_for_wg "$GATEWAY_IF"
  echo "$GATEWAY_KEY" >"$TUN_TMP/gateway.key"
  ip netns exec "$GATEWAY_NS" wg set "$GATEWAY_IF" private-key "$TUN_TMP/gateway.key" listen-port 51820 \
    peer "$CLIENT_PUB" allowed-ips 10.9.0.2/32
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
