#!/usr/bin/env bash
# Connect/disconnect cycles through the real service under its supervisor, the device VPN off: the lab's login
# (password, second-factor code, device-certificate proof, WireGuard tunnel to wireguard-go) up to "Connection
# established", then a disconnect, N times (default 1000). Checks that the service's resident memory after the
# last cycle is within 1 MB of what it was after cycle 20, that its open descriptors and threads are back to
# their count before the first cycle, that no TavroWinTun link or route is left, and that the gateway holds no
# peer. Exits 1 when a check fails. Needs root.
# Usage: bench/session/soak.sh [build dir] [N]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
cycles=${2:-1000}
source bench/session/lib.sh
trap lab_cleanup EXIT
lab_build
lab_namespaces
lab_gateway udp
lab_service

pid=$(lab_service_pid)
status=0
started=$(date +%s)
lab_in_agent "$LAB_SESSION_BENCH" soak 10.99.0.1 "$cycles" "$pid" || status=1
[[ $(lab_service_pid) == "$pid" ]] || { echo "FAIL: the service was restarted during the cycles"; status=1; }

no_link() { ! lab_in_agent ip link show TavroWinTun >/dev/null 2>&1; }
no_peer() { [[ -z $(ip netns exec "$LAB_GW" wg show "$(lab_gateway_wg)" peers) ]]; }
lab_wait_until 5 no_link || true
lab_wait_until 5 no_peer || true
# With no adapter, `ip` fails: none is what it should find.
links=$( (lab_in_agent ip -o link show TavroWinTun 2>/dev/null || true) | wc -l)
routes=$( (lab_in_agent ip route show dev TavroWinTun 2>/dev/null || true) | wc -l)
peers=$(ip netns exec "$LAB_GW" wg show "$(lab_gateway_wg)" peers | wc -l)
unauthorized=$(grep -c '"event":"unauthorize"' "$work/transcript.jsonl" || true)
echo "cycles: $cycles in $(($(date +%s) - started)) s; \"unauthorize\" at the gateway: $unauthorized"
echo "TavroWinTun links: $links, routes through it: $routes, peers at the gateway: $peers"
((links == 0 && routes == 0)) || { echo "FAIL: the tunnel adapter or a route is left"; status=1; }
((peers == 0)) || { echo "FAIL: peers left at the gateway"; status=1; }
((unauthorized == cycles)) || { echo "FAIL: $unauthorized \"unauthorize\" for $cycles cycles"; status=1; }
exit "$status"
