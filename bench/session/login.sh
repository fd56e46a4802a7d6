#!/usr/bin/env bash
# Login time through the real service under its supervisor, the lab's login (password, the second-factor code
# sent the moment it is asked for, the device-certificate proof): the median of N logins
#   - login request (message 15) -> "Connection established" with the order "agent_eth" (no tunnel),
#   - login request -> first ping reply through the tunnel with "agent_udp" (WireGuard to wireguard-go),
#   - login request -> "Connection established" with "agent_udp" (it waits for the tunnel notifier's poll),
# and beside them, against the same gateway, a wireguard-go client set up with `wg`: from starting wireguard-go
# to the first ping reply, and the ratio. One warm-up login per gateway (it has the device certificate issued)
# is not counted. Exits 1 when a median misses its target (300 ms). Needs root.
# Usage: bench/session/login.sh [build dir] [N]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
runs=${2:-20}
source bench/session/lib.sh
trap lab_cleanup EXIT
lab_build
lab_namespaces

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
field() { awk -v key="$1" '$1 == "median" && $2 == key { print $3 }'; }

# Series of logins against the gateway as it runs now; the tool's output in $work/<name>.out.
series() { # <name> [ping target]
    lab_in_agent "$LAB_SESSION_BENCH" login 10.99.0.1 1 ${2:-} >/dev/null || lab_fail "warm-up login ($1)"
    lab_in_agent "$LAB_SESSION_BENCH" login 10.99.0.1 "$runs" ${2:-} >"$work/$1.out" || {
        cat "$work/$1.out" >&2
        lab_fail "logins ($1)"
    }
}

lab_gateway eth
lab_service
series eth
eth=$(field established <"$work/eth.out")

lab_gateway udp
lab_new_device_certificate
series udp 10.8.0.1
udp_reply=$(field reply <"$work/udp.out")
udp_established=$(field established <"$work/udp.out")
wg_if=$(lab_gateway_wg)
# The gateway removes a peer once the agent's control connection has closed.
no_peer() { [[ -z $(ip netns exec "$LAB_GW" wg show "$wg_if" peers) ]]; }
lab_wait_until 5 no_peer || lab_fail "peers left at the gateway after the logins"

# The reference: wireguard-go in the agent namespace, set up with `wg` against the same gateway and peer.
key=$(wg genkey)
pub=$(echo "$key" | wg pubkey)
echo "$key" >"$work/reference.key"
gw_pub=$(ip netns exec "$LAB_GW" wg show "$wg_if" public-key)
ip netns exec "$LAB_GW" wg set "$wg_if" peer "$pub" allowed-ips 10.8.0.250/32
ref_if=tvbr$LAB_TAG
cat >"$work/reference-up" <<EOF
#!/bin/sh
set -e
wireguard-go "$ref_if" >/dev/null 2>&1
wg set "$ref_if" private-key "$work/reference.key" peer "$gw_pub" endpoint 10.99.0.1:51820 allowed-ips 10.8.0.0/24
ip addr add 10.8.0.250/32 dev "$ref_if"
ip link set "$ref_if" mtu 1420 up
ip route add 10.8.0.0/24 dev "$ref_if"
EOF
chmod +x "$work/reference-up"
reference_down() {
    lab_in_agent ip link del "$ref_if" 2>/dev/null || true
    lab_wait_until 10 sh -c "! test -e /var/run/wireguard/$ref_if.sock" || lab_fail "wireguard-go did not end"
}
reference=()
for i in $(seq "$runs"); do
    out=$(lab_in_agent "$LAB_SESSION_BENCH" first-reply 10.8.0.1 "$work/reference-up") || {
        reference_down
        lab_fail "no reply through wireguard-go (run $i)"
    }
    reference+=("${out#first-reply }")
    reference_down
done
ip netns exec "$LAB_GW" wg set "$wg_if" peer "$pub" remove
m_reference=$(printf '%s\n' "${reference[@]}" | median)

echo "logins: $runs per series (password, second-factor code, device-certificate proof), loopback veth"
target_ms=300
verdict() { awk -v v="$1" -v t="$target_ms" 'BEGIN { print (v < t) ? "met" : "MISSED" }'; }
printf '%-62s median %7.1f ms  (target < %d: %s)\n' 'login -> "Connection established", agent_eth:' "$eth" \
    "$target_ms" "$(verdict "$eth")"
printf '%-62s median %7.1f ms  (target < %d: %s)\n' 'login -> first ping reply through the tunnel, agent_udp:' \
    "$udp_reply" "$target_ms" "$(verdict "$udp_reply")"
printf '%-62s median %7.1f ms\n' 'login -> "Connection established", agent_udp (notifier poll):' "$udp_established"
printf '%-62s median %7.1f ms\n' 'wireguard-go + wg: start -> first ping reply:' "$m_reference"
awk -v a="$udp_reply" -v b="$m_reference" \
    'BEGIN { printf "ratio (login -> first reply, agent_udp) / (wireguard-go -> first reply): %.2f\n", a / b }'
[[ $(verdict "$eth") == met && $(verdict "$udp_reply") == met ]]
