#!/usr/bin/env bash
# The long fuzzing run: each harness (default: all) for the given minutes (default 10), several at once at a low
# priority. Prints executions, coverage and features per harness and where findings were saved; a finding's input
# belongs in tests/fuzz/regressions/<harness>/ once fixed.
#   bench/fuzz/run.sh [minutes] [harness...]
set -euo pipefail
cd "$(dirname "$0")/../.."
minutes=10
if (($#)) && [[ $1 =~ ^[0-9]+$ ]]; then
    minutes=$1
    shift
fi
# TAVRO_JOBS limits the parallel harnesses on a shared machine.
exec tests/fuzz/run-harnesses --seconds $((minutes * 60)) --jobs "${TAVRO_JOBS:-$(nproc)}" --nice "$@"
