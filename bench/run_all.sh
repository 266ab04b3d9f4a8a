#!/usr/bin/env bash
# Runs every benchmark of a build directory: bench/run_all.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: run_all.sh BUILD_DIR}

BENCHMARKS=(
    bench/upload_bench
    bench/deliver_bench
    bench/verify_bench
    bench/startup_bench
)

for b in "${BENCHMARKS[@]}"; do
    echo "== $b"
    "$BUILD/$b"
done
