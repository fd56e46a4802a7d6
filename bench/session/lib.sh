# Shared by the session benchmarks (sourced): the lab's layout cut down to one gateway address. A gateway
# namespace (veth 10.99.0.1, the test gateway, its wireguard-go with 10.8.0.1) and an agent namespace (veth
# 10.99.0.2, the service under its supervisor, trusting the gateway's throw-away authority through a bind mount
# over /etc/ssl/certs). Needs root. Expects $build (a build folder with the programs); sets $work.
# Everything started here is remembered by process id and ended by lab_cleanup.

LAB_TAG=$$
LAB_GW=tvbench-gw-$LAB_TAG
LAB_AG=tvbench-ag-$LAB_TAG
LAB_PIDS=()
LAB_GATEWAY_PID=
LAB_SESSION_BENCH=

lab_cleanup() {
    local pid
    [[ -n $LAB_GATEWAY_PID ]] && kill "$LAB_GATEWAY_PID" 2>/dev/null && wait "$LAB_GATEWAY_PID" 2>/dev/null || true
    for pid in "${LAB_PIDS[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    ip netns del "$LAB_AG" 2>/dev/null || true
    ip netns del "$LAB_GW" 2>/dev/null || true
    if [[ -n ${work:-} ]]; then
        [[ -n ${TAVRO_BENCH_KEEP:-} ]] && echo "kept: $work" >&2 || rm -rf "$work"
    fi
    return 0
}

lab_fail() {
    echo "FAILED: $*" >&2
    echo "--- gateway transcript (last lines) ---" >&2
    grep -v '"event":"\(ping\|pong\)"' "$work/transcript.jsonl" 2>/dev/null | tail -n 15 >&2 || true
    echo "--- supervisor ---" >&2
    tail -n 15 "$work/scm.out" >&2 2>/dev/null || true
    exit 1
}

lab_wait_until() { # <seconds> <command...>
    local limit=$(($1 * 20))
    shift
    for _ in $(seq "$limit"); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# Builds what the benchmarks run (an optimised tree: the figures are about the product, not the sanitizers).
lab_build() {
    if [[ ! -f $build/CMakeCache.txt ]]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$build" -j4 --target TavroService tavro-scm tavro-pipe tavro-test-gateway tavro_session_bench \
        >/dev/null
    build=$(cd "$build" && pwd)
    LAB_SESSION_BENCH=$build/bench/session/tavro_session_bench
}

# The conversation of the default gateway (password, second-factor code, device certificate) ending in the
# order "agent_eth": no tunnel, the session is established at once.
lab_eth_conversation() {
    cat <<'JSON'
[{"expect": "version", "keys": {"os": "string", "major": "number", "minor": "number", "build": "number"}},
 {"send": {"type": "update", "need_update": false}},
 {"branch": {"authorize": {
   "keys": {"login": "string", "password": "string", "server_address": "string"},
   "steps": [
     {"send": {"type": "2fa_required", "session_id": "2fa-session", "message": "Enter the code from your token"}},
     {"expect": "2fa_code", "keys": {"login": "string", "2fa_code": "string", "session_id": "string"},
      "values": {"2fa_code": "123456", "session_id": "2fa-session"}},
     {"third_factor": {}},
     {"send": {"type": "auth_state", "authorized": true, "permanent": false, "hip_required": false,
               "auth_token": "gateway-auth-token", "session_id": "session-1", "connection_type": "agent_eth",
               "message": "Welcome"}}]}}}]
JSON
}

lab_namespaces() {
    work=$(mktemp -d /tmp/tavro-session-bench.XXXXXX)
    chmod 0755 "$work"
    export TAVRO_STATE_DIR=$work/state
    mkdir -p "$TAVRO_STATE_DIR" "$work/program" "$work/certs"
    chmod 0755 "$TAVRO_STATE_DIR" "$work/program"
    ip netns add "$LAB_GW"
    ip netns add "$LAB_AG"
    ip -n "$LAB_GW" link set lo up
    ip -n "$LAB_AG" link set lo up
    ip -n "$LAB_AG" link add veth0 type veth peer name veth1 netns "$LAB_GW"
    ip -n "$LAB_AG" addr add 10.99.0.2/24 dev veth0
    ip -n "$LAB_GW" addr add 10.99.0.1/24 dev veth1
    ip -n "$LAB_AG" link set veth0 up
    ip -n "$LAB_GW" link set veth1 up
}

# (Re)starts the test gateway on 10.99.0.1: "udp" for the default conversation with wireguard-go, "eth" for
# the one above. Each run has a new authority, which the agent's certificate folder gets beside the old ones.
lab_gateway() { # udp|eth
    if [[ -n $LAB_GATEWAY_PID ]]; then
        kill "$LAB_GATEWAY_PID" 2>/dev/null && wait "$LAB_GATEWAY_PID" 2>/dev/null || true
        LAB_GATEWAY_PID=
    fi
    local steps=
    [[ $1 == eth ]] && steps=", \"steps\": $(lab_eth_conversation)"
    cat >"$work/gateway.json" <<JSON
{"addresses": ["10.99.0.1"], "wireguard": $([[ $1 == udp ]] && echo true || echo false),
 "transcript": "$work/transcript.jsonl"$steps}
JSON
    rm -f "$work/gateway.out"
    ip netns exec "$LAB_GW" "$build/tools/test-gateway/tavro-test-gateway" --config "$work/gateway.json" \
        --ca-out "$work/ca.pem" >"$work/gateway.out" 2>&1 &
    LAB_GATEWAY_PID=$!
    lab_wait_until 20 grep -q ready "$work/gateway.out" || { cat "$work/gateway.out" >&2; lab_fail "the test gateway did not start"; }
    local name
    name=ca-$LAB_GATEWAY_PID.pem
    cp "$work/ca.pem" "$work/certs/$name"
    local hash
    hash=$(openssl x509 -hash -noout -in "$work/ca.pem")
    local n=0
    while [[ -e $work/certs/$hash.$n ]]; do n=$((n + 1)); done
    ln -s "$name" "$work/certs/$hash.$n"
}

# The gateway's wireguard-go interface, named after the gateway's process (`ip netns exec` runs the gateway in
# place, so its process is the one started). Not `wg show interfaces`: wireguard-go's control sockets of every
# namespace share one folder, and other runs may have theirs there.
lab_gateway_wg() { echo "tgw$((LAB_GATEWAY_PID % 1000000))"; }

lab_service_pid() { sed -n 's/^pid=//p' "$TAVRO_STATE_DIR/services/TavroService.ini"; }

# The supervisor and the service in the agent namespace, the service's socket ready.
lab_service() {
    cp "$build/bin/TavroService" "$work/program/"
    printf 'XXdriver' >"$work/program/WinDivert64.sys"
    "$build/tools/tavro-scm/tavro-scm" install TavroService "$work/program/TavroService" >/dev/null
    ip netns exec "$LAB_AG" unshare --mount --propagation private sh -c \
        'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$work/certs" "$build/tools/tavro-scm/tavro-scm" run \
        >"$work/scm.out" 2>&1 &
    LAB_PIDS+=($!)
    lab_wait_until 10 test -S "$TAVRO_STATE_DIR/services/scm.sock" || lab_fail "the supervisor did not start"
    ip netns exec "$LAB_AG" "$work/program/TavroService" --start >/dev/null
    lab_wait_until 20 grep -q '^state=4$' "$TAVRO_STATE_DIR/services/TavroService.ini" || lab_fail "the service did not start"
    lab_wait_until 20 test -S "$TAVRO_STATE_DIR/pipes/Tavro" || lab_fail "the service does not listen"
}

# Back to automatic device-certificate mode: the next login has the (new) gateway issue a certificate.
lab_new_device_certificate() {
    echo '{"message_type": 37}' | "$build/tools/tavro-pipe/tavro-pipe" --timeout 10000 --expect 38 |
        grep -q '"status":true' || lab_fail "the device certificate could not be reset"
}

lab_in_agent() { ip netns exec "$LAB_AG" "$@"; }
