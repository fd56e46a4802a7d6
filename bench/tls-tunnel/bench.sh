#!/usr/bin/env bash
# TCP throughput (iperf3, both directions) and ping round-trip time, in one run and one namespace layout, through
# (a) our TLS tunnel client against tavro-tls-gateway, (b) socat OPENSSL against socat OPENSSL-LISTEN, each end
# bridging a TUN interface (IP over TLS over TCP, same certificates, TLS 1.2, same cipher), and (c), as context,
# our WireGuard tunnel client against wireguard-go. Prints each, the ratio (a)/(b) and the CPU seconds of every
# tunnel process. Needs root. Usage: bench/tls-tunnel/bench.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
seconds=${2:-5}
[[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target tavro_tls_client tavro-tls-gateway tavro_tunnel_client >/dev/null
source bench/tunnel/lib.sh
trap 'tunnel_cleanup; rm -rf "$CERTS"' EXIT

host=data.tavro.test
cipher=ECDHE-ECDSA-AES256-GCM-SHA384
CERTS=$(mktemp -d /tmp/tavro-tls-bench.XXXXXX)
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1)
openssl req -x509 "${ec[@]}" -keyout "$CERTS/server.key" -out "$CERTS/server.pem" -subj "/CN=$host" \
  -addext "subjectAltName=DNS:$host" 2>/dev/null
openssl req -x509 "${ec[@]}" -keyout "$CERTS/client.key" -out "$CERTS/client.pem" -subj /CN=TavroAgent 2>/dev/null

wait_for() {
  local i
  for i in $(seq 200); do
    eval "$1" && return 0
    sleep 0.05
  done
  echo "timed out: $1" >&2
  return 1
}

# (a) our client and the test data server
tunnel_namespaces
ip netns exec "$GATEWAY_NS" "$build/tools/tls-gateway/tavro-tls-gateway" --listen 192.168.77.2:8443 \
  --cert "$CERTS/server.pem" --key "$CERTS/server.key" --client-cert "$CERTS/client.pem" --cipher "$cipher" \
  --tun "tlsg$$" --record "$TUN_TMP/record.json" >/dev/null 2>"$TUN_TMP/gateway.log" &
gateway=$!
TUN_PIDS+=("$gateway")
wait_for "[[ -s $TUN_TMP/record.json ]]"
TAVRO_STATE_DIR="$TUN_TMP/state" ip netns exec "$CLIENT_NS" "$build/bench/tls-tunnel/tavro_tls_client" \
  "$CERTS/client.pem" "$CERTS/client.key" "$host" 192.168.77.2 8443 10.9.0.2/24 \
  >"$TUN_TMP/client.out" 2>"$TUN_TMP/client.log" &
client=$!
TUN_PIDS+=("$client")
wait_for "grep -qx up $TUN_TMP/client.out"
tunnel_measure tls "$seconds"
cpu_tls_client=$(cpu_seconds "$client")
cpu_tls_gateway=$(cpu_seconds "$gateway")
negotiated=$(grep -o '"cipher":"[^"]*"' "$TUN_TMP/record.json" | head -1 | cut -d'"' -f4 || true)
tunnel_cleanup
TUN_TMP=$(mktemp -d /tmp/tavro-tunnel.XXXXXX)

# (b) socat at both ends
tunnel_namespaces
tls12=(min-version=TLS1.2 max-version=TLS1.2 "cipher=$cipher")
ip netns exec "$GATEWAY_NS" socat \
  "OPENSSL-LISTEN:8443,bind=192.168.77.2,reuseaddr,cert=$CERTS/server.pem,key=$CERTS/server.key,cafile=$CERTS/client.pem,verify=1,$(IFS=,; echo "${tls12[*]}")" \
  "TUN:10.9.0.1/24,tun-name=socg$$,iff-up,iff-no-pi" 2>"$TUN_TMP/socat-server.log" &
server=$!
TUN_PIDS+=("$server")
wait_for "ip netns exec $GATEWAY_NS ss -ltn | grep -q 192.168.77.2:8443"
ip netns exec "$CLIENT_NS" socat \
  "OPENSSL:192.168.77.2:8443,cert=$CERTS/client.pem,key=$CERTS/client.key,cafile=$CERTS/server.pem,commonname=$host,$(IFS=,; echo "${tls12[*]}")" \
  "TUN:10.9.0.2/24,tun-name=socc$$,iff-up,iff-no-pi" 2>"$TUN_TMP/socat-client.log" &
peer=$!
TUN_PIDS+=("$peer")
wait_for "ip -n $CLIENT_NS link show socc$$ >/dev/null 2>&1 && ip -n $GATEWAY_NS link show socg$$ >/dev/null 2>&1"
ip -n "$CLIENT_NS" link set "socc$$" mtu 1420
ip -n "$GATEWAY_NS" link set "socg$$" mtu 1420
wait_for "ip netns exec $CLIENT_NS ping -q -c 1 -W 1 10.9.0.1 >/dev/null"
tunnel_measure socat "$seconds"
cpu_socat_client=$(cpu_seconds "$peer")
cpu_socat_server=$(cpu_seconds "$server")
tunnel_cleanup
TUN_TMP=$(mktemp -d /tmp/tavro-tunnel.XXXXXX)

# (c) our WireGuard tunnel and wireguard-go
tunnel_keys
tunnel_setup
wggateway=${TUN_PIDS[0]}
start_tavro_client "$build/bench/tunnel/tavro_tunnel_client"
wgclient=${TUN_PIDS[-1]}
tunnel_measure wg "$seconds"
cpu_wg_client=$(cpu_seconds "$wgclient")
cpu_wg_gateway=$(cpu_seconds "$wggateway")

echo "TLS 1.2, cipher $cipher (negotiated by our client and data server: ${negotiated:-unknown})"
awk -v a_up="$result_tls_up" -v a_down="$result_tls_down" -v a_rtt="$result_tls_rtt" \
    -v b_up="$result_socat_up" -v b_down="$result_socat_down" -v b_rtt="$result_socat_rtt" \
    -v c_up="$result_wg_up" -v c_down="$result_wg_down" -v c_rtt="$result_wg_rtt" 'BEGIN {
  printf "%-38s %12s %12s %9s %12s\n", "", "(a) tavro", "(b) socat", "(a)/(b)", "(c) wg"
  printf "%-38s %12.1f %12.1f %9.2f %12.1f\n", "TCP client->gateway (Mbit/s)", a_up / 1e6, b_up / 1e6, a_up / b_up, c_up / 1e6
  printf "%-38s %12.1f %12.1f %9.2f %12.1f\n", "TCP gateway->client (Mbit/s)", a_down / 1e6, b_down / 1e6, a_down / b_down, c_down / 1e6
  printf "%-38s %12.3f %12.3f %9.2f %12.3f\n", "ping round trip (ms, lower is better)", a_rtt, b_rtt, b_rtt / a_rtt, c_rtt
}'
echo "CPU seconds over the whole run of each:"
echo "  (a) tavro_tls_client $cpu_tls_client, tavro-tls-gateway $cpu_tls_gateway"
echo "  (b) socat client $cpu_socat_client, socat server $cpu_socat_server"
echo "  (c) tavro_tunnel_client $cpu_wg_client, wireguard-go gateway $cpu_wg_gateway"
