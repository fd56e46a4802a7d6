#!/usr/bin/env bash
# TCP throughput (iperf3, both directions) and ping round-trip time through (a) our tunnel client against a
# wireguard-go gateway and (b) a wireguard-go client against the same gateway, in the same namespace layout and
# in one run. Prints both and the ratio (a)/(b). Needs root. Usage: bench/tunnel/bench.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
seconds=${2:-5}
client="$build/bench/tunnel/tavro_tunnel_client"
if [[ ! -x $client ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target tavro_tunnel_client >/dev/null
fi
source bench/tunnel/lib.sh
trap tunnel_cleanup EXIT

measure() {
  local label=$1 out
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

tunnel_keys
tunnel_setup
start_tavro_client "$client"
measure tavro
tunnel_cleanup
TUN_TMP=$(mktemp -d /tmp/tavro-tunnel.XXXXXX)

tunnel_setup
start_wg_client
measure wg

awk -v a_up="$result_tavro_up" -v a_down="$result_tavro_down" -v a_rtt="$result_tavro_rtt" \
    -v b_up="$result_wg_up" -v b_down="$result_wg_down" -v b_rtt="$result_wg_rtt" 'BEGIN {
  printf "%-38s %14s %14s %9s\n", "", "tavro client", "wireguard-go", "ratio"
  printf "%-38s %14.1f %14.1f %9.2f\n", "TCP client->gateway (Mbit/s)", a_up / 1e6, b_up / 1e6, a_up / b_up
  printf "%-38s %14.1f %14.1f %9.2f\n", "TCP gateway->client (Mbit/s)", a_down / 1e6, b_down / 1e6, a_down / b_down
  printf "%-38s %14.3f %14.3f %9.2f\n", "ping round trip (ms, lower is better)", a_rtt, b_rtt, b_rtt / a_rtt
}'
