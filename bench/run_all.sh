#!/usr/bin/env bash
# Runs every benchmark of a build directory: bench/run_all.sh BUILD_DIR
# ORVEX_BENCH_BASELINE=OTHER_BUILD_DIR also runs that build's deliveries,
# interleaved with this one's, as "before".
set -euo pipefail
BUILD=${1:?usage: run_all.sh BUILD_DIR}

DELIVER=(bench/deliver_bench)
if [[ -n "${ORVEX_BENCH_BASELINE:-}" ]]; then
    DELIVER+=(--baseline "$ORVEX_BENCH_BASELINE")
fi

for b in bench/upload_bench "${DELIVER[*]}" bench/verify_bench bench/startup_bench; do
    echo "== $b"
    # shellcheck disable=SC2086 # the baseline option splits into words
    "$BUILD"/$b
done
