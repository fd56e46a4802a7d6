#!/usr/bin/env bash
# The WireGuard data plane, all in one run and the same throw-away namespace layout, each measured the same way
# (iperf3 TCP both ways, a ping series, CPU per packet of every process):
#   tavro      our tunnel client against a wireguard-go gateway
#   wg         a wireguard-go client against the same gateway (so also the wireguard-go pair)
#   pair       our client against our own program as the gateway (responder)
#   raw        the namespaces' own path, no tunnel
#   terminal   our client as a terminal server (connections captured and mapped, every packet rewritten)
# Prints each run's figures and then min/median/max over the runs of the ratios that matter. Refuses a build
# without optimisation unless --allow-unoptimised is given. Needs root.
# Usage: bench/tunnel/bench.sh [--allow-unoptimised] [build dir] [seconds] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
allow_unoptimised=0
if [[ ${1:-} == --allow-unoptimised ]]; then
  allow_unoptimised=1
  shift
fi
build=${1:-build/release}
seconds=${2:-5}
runs=${3:-3}
client="$build/bench/tunnel/tavro_tunnel_client"
[[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
case "$build_type" in
Release | RelWithDebInfo | MinSizeRel) ;;
*)
  if ((!allow_unoptimised)); then
    echo "the build in $build is '${build_type:-none}', not optimised: its figures say nothing (--allow-unoptimised)" >&2
    exit 2
  fi
  ;;
esac
cmake --build "$build" -j4 --target tavro_tunnel_client >/dev/null
source bench/tunnel/lib.sh
trap tunnel_cleanup EXIT

metrics=$(mktemp /tmp/tavro-tunnel-metrics.XXXXXX)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

fresh() {
  tunnel_cleanup
  TUN_TMP=$(mktemp -d /tmp/tavro-tunnel.XXXXXX)
}

for run in $(seq "$runs"); do
  tunnel_keys

  fresh
  tunnel_setup
  start_tavro_client "$client"
  tunnel_measure_cpu tavro "$seconds" 10.9.0.1 "${TUN_PIDS[-1]}" "${TUN_PIDS[0]}" | sed "s/^/$run /" >>"$metrics"

  fresh
  tunnel_setup
  start_wg_client
  tunnel_measure_cpu wg "$seconds" 10.9.0.1 "${TUN_PIDS[-1]}" "${TUN_PIDS[0]}" | sed "s/^/$run /" >>"$metrics"

  fresh
  tunnel_namespaces
  start_tavro_responder "$client"
  start_tavro_client_on_port "$client"
  tunnel_measure_cpu pair "$seconds" 10.9.0.1 "${TUN_PIDS[-1]}" "${TUN_PIDS[0]}" | sed "s/^/$run /" >>"$metrics"

  fresh
  tunnel_namespaces
  tunnel_measure_cpu raw "$seconds" 192.168.77.2 0 0 | sed "s/^/$run /" >>"$metrics"

  # Root's session (0) is a terminal user with the virtual address 10.9.0.11.
  fresh
  tunnel_setup 10.9.0.11
  start_tavro_client "$client" --terminal 0=10.9.0.11
  tunnel_measure_cpu terminal "$seconds" 10.9.0.1 "${TUN_PIDS[-1]}" "${TUN_PIDS[0]}" | sed "s/^/$run /" >>"$metrics"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "build type: $build_type; $(nproc) cores; load average before: $load_before, after: $load_after;" \
  "$runs runs of ${seconds} s each way"
python3 - "$metrics" <<'PY'
import collections, statistics, sys
values = collections.defaultdict(dict)  # (label, metric) -> run -> value
runs = set()
for line in open(sys.argv[1]):
    run, label, metric, value = line.split()
    values[(label, metric)][run] = float(value)
    runs.add(run)
runs = sorted(runs, key=int)

def series(label, metric):
    return [values[(label, metric)].get(r) for r in runs]

def ratio(a, b):
    return [x / y if x is not None and y else None for x, y in zip(a, b)]

def row(name, xs, fmt="{:.2f}"):
    cells = [fmt.format(x) if x is not None else "-" for x in xs]
    known = sorted(x for x in xs if x is not None)
    summary = [fmt.format(f(known)) for f in (min, statistics.median, max)] if known else ["-"] * 3
    print("{:<66}".format(name) + "".join("{:>10}".format(c) for c in cells + summary))

print("{:<66}".format("") + "".join("{:>10}".format(h) for h in [f"run {r}" for r in runs] + ["min", "median", "max"]))
print("-- throughput (Mbit/s)")
for label, what in [("tavro", "ours vs wireguard-go gateway"), ("wg", "wireguard-go pair"), ("pair", "our pair"),
                    ("raw", "raw namespace path"), ("terminal", "ours as terminal server vs wg-go gw")]:
    for d, arrow in [("up", "client->gateway"), ("down", "gateway->client")]:
        row(f"{what}, {arrow}", [x / 1e6 if x is not None else None for x in series(label, d)], "{:.0f}")
print("-- CPU per packet (µs; packet = 1368 bytes received)")
for label, what in [("tavro", "ours vs wg-go gw"), ("wg", "wg-go pair"), ("pair", "our pair"), ("raw", "raw")]:
    for d in ("up", "down"):
        for who in ("client", "gateway", "iperf_client", "iperf_server"):
            if any(x is not None for x in series(label, f"{d}_cpu_{who}")):
                row(f"{what}, {d}: {who.replace('_', ' ')}", series(label, f"{d}_cpu_{who}"))
print("-- ratios (targets in brackets)")
for d in ("up", "down"):
    row(f"client CPU/packet, ours / wireguard-go's, {d} [<= 0.3]",
        ratio(series("tavro", f"{d}_cpu_client"), series("wg", f"{d}_cpu_client")))
for d in ("up", "down"):
    row(f"our pair / wireguard-go pair, {d} [>= 3]", ratio(series("pair", d), series("wg", d)))
for d in ("up", "down"):
    row(f"our pair / raw path, {d} [>= 0.3]", ratio(series("pair", d), series("raw", d)))
row("vs wg-go gateway: ours / wg-go client, client->gateway [>= 1.8]", ratio(series("tavro", "up"), series("wg", "up")))
row("vs wg-go gateway: ours / wg-go client, gateway->client [>= 2]",
    ratio(series("tavro", "down"), series("wg", "down")))
row("ping round trip, wg-go client / ours [>= 1: not worse]", ratio(series("wg", "rtt"), series("tavro", "rtt")))
row("ping round trip ms, ours", series("tavro", "rtt"), "{:.3f}")
row("ping round trip ms, wireguard-go client", series("wg", "rtt"), "{:.3f}")
row("ping round trip ms, our pair", series("pair", "rtt"), "{:.3f}")
for d in ("up", "down"):
    row(f"terminal mode / plain, {d}", ratio(series("terminal", d), series("tavro", d)))
PY
rm -f "$metrics"
