# Sourced by scripts/demo and by each of its rounds (scripts/demo-*, scripts/tunnel-demo, scripts/lab).

# round_build <build folder> <target...>: builds the targets; the folder is configured first only when it has never
# been (a round run by the demo finds everything built; run alone, it builds what it needs in the same tree).
round_build() {
    local build=$1
    shift
    local source
    source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    if [[ ! -f $build/build.ninja ]]; then
        cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$build" -j "${TAVRO_JOBS:-4}" --target "$@" >/dev/null
}

# round_folder <name>: a new work folder for the round, which holds its state folder (TAVRO_STATE_DIR) and logs;
# inside the demo's folder when the demo runs the round ($TAVRO_DEMO_DIR), else in /tmp. Any user may pass through
# it (0755): rounds give throw-away users folders of their own inside.
round_folder() {
    local folder
    folder=$(mktemp -d "${TAVRO_DEMO_DIR:-/tmp}/tavro-$1.XXXXXX")
    chmod 0755 "$folder"
    echo "$folder"
}

# round_finish <exit status> <work folder>: the last step of a round's exit trap. A round that passed removes its
# folder (TAVRO_KEEP=1 keeps it all the same); one that failed keeps it and says where it is and which logs it holds.
round_finish() {
    local status=$1 folder=$2
    [[ -n $folder && -d $folder ]] || return 0
    if [[ $status -eq 0 && -z ${TAVRO_KEEP:-} ]]; then
        rm -rf "$folder"
        return 0
    fi
    echo "kept: $folder" >&2
    local logs
    logs=$(find "$folder" -type f \( -name '*.log' -o -name '*_log.txt' -o -name '*.log.1' \) 2>/dev/null | sort)
    if [[ -n $logs ]]; then
        echo "logs in it:" >&2
        head -n 40 <<<"$logs" | sed 's/^/    /' >&2
        local count
        count=$(wc -l <<<"$logs")
        if ((count > 40)); then echo "    (and $((count - 40)) more)" >&2; fi
    fi
}
