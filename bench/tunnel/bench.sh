#!/usr/bin/env bash
# TCP throughput (iperf3, both directions) and ping round-trip time through (a) our tunnel client against a
# wireguard-go gateway and (b) a wireguard-go client against the same gateway, in the same namespace layout and
# in one run. Prints both and the ratio (a)/(b); then our client again as a terminal server (connections
# captured and mapped, every packet's address rewritten) against the plain run. Needs root.
# Usage: bench/tunnel/bench.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
seconds=${2:-5}
client="$build/bench/tunnel/tavro_tunnel_client"
[[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target tavro_tunnel_client >/dev/null
source bench/tunnel/lib.sh
trap tunnel_cleanup EXIT

tunnel_keys
tunnel_setup
start_tavro_client "$client"
tunnel_measure tavro "$seconds"
tunnel_cleanup
TUN_TMP=$(mktemp -d /tmp/tavro-tunnel.XXXXXX)

# Root's session (0) is a terminal user with the virtual address 10.9.0.11.
tunnel_setup 10.9.0.11
start_tavro_client "$client" --terminal 0=10.9.0.11
tunnel_measure terminal "$seconds"
tunnel_cleanup
TUN_TMP=$(mktemp -d /tmp/tavro-tunnel.XXXXXX)

tunnel_setup
start_wg_client
tunnel_measure wg "$seconds"

awk -v a_up="$result_tavro_up" -v a_down="$result_tavro_down" -v a_rtt="$result_tavro_rtt" \
    -v b_up="$result_wg_up" -v b_down="$result_wg_down" -v b_rtt="$result_wg_rtt" 'BEGIN {
  printf "%-38s %14s %14s %9s\n", "", "tavro client", "wireguard-go", "ratio"
  printf "%-38s %14.1f %14.1f %9.2f\n", "TCP client->gateway (Mbit/s)", a_up / 1e6, b_up / 1e6, a_up / b_up
  printf "%-38s %14.1f %14.1f %9.2f\n", "TCP gateway->client (Mbit/s)", a_down / 1e6, b_down / 1e6, a_down / b_down
  printf "%-38s %14.3f %14.3f %9.2f\n", "ping round trip (ms, lower is better)", a_rtt, b_rtt, b_rtt / a_rtt
}'
awk -v a_up="$result_terminal_up" -v a_down="$result_terminal_down" -v a_rtt="$result_terminal_rtt" \
    -v b_up="$result_tavro_up" -v b_down="$result_tavro_down" -v b_rtt="$result_tavro_rtt" 'BEGIN {
  printf "\n%-38s %14s %14s %9s\n", "", "terminal mode", "plain", "ratio"
  printf "%-38s %14.1f %14.1f %9.2f\n", "TCP client->gateway (Mbit/s)", a_up / 1e6, b_up / 1e6, a_up / b_up
  printf "%-38s %14.1f %14.1f %9.2f\n", "TCP gateway->client (Mbit/s)", a_down / 1e6, b_down / 1e6, a_down / b_down
  printf "%-38s %14.3f %14.3f %9.2f\n", "ping round trip (ms, lower is better)", a_rtt, b_rtt, b_rtt / a_rtt
}'
