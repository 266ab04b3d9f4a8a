#!/usr/bin/env bash
# Runs every harness of fuzz/ for SECONDS each: first over its seed corpus
# (fuzz/corpus/<target>, regression inputs included), then on new inputs.
#   fuzz/run_fuzzers.sh BUILD_DIR [SECONDS]
# ORVEX_FUZZ_TARGETS="patch_list host" runs only those; ORVEX_FUZZ_JOBS of them
# run at once (default: one a core).
# Fails when any harness finds a crash, a leak, a timeout or runs out of
# memory; the input is left in BUILD_DIR/fuzz-crashes/. Once fixed, copy it
# into fuzz/corpus/<target>/ so that every later run replays it.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build=${1:?usage: run_fuzzers.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
read -r -a targets <<<"${ORVEX_FUZZ_TARGETS:-profile_reader patch_list command_line installed_patches host manifest pack_manifest orvexd_profile orvexd_handlers}"

mkdir -p "$build/fuzz-crashes"
# The harnesses write their package files and logs under TMPDIR: memory is
# many times faster than a disk for that, and the folder goes at the end.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/orvex-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
parallel=${ORVEX_FUZZ_JOBS:-$(nproc)}
rm -f "$build"/fuzz-*.status

run_one() {  # run_one TARGET: its log in BUILD/fuzz-TARGET.log, its exit code in .status
    local target=$1
    local binary="$build/fuzz/fuzz_$target"
    local work="$build/fuzz-corpus/$target"  # what the runs learn; the seeds stay as they are
    mkdir -p "$work"
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                   -artifact_prefix="$build/fuzz-crashes/$target-")
    [ -f "fuzz/dict/$target.dict" ] && options+=(-dict="fuzz/dict/$target.dict")
    "$binary" "${options[@]}" "$work" "fuzz/corpus/$target" >"$build/fuzz-$target.log" 2>&1
    echo $? >"$build/fuzz-$target.status"
}

# One harness a core: each is single-threaded.
for target in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= parallel)); do
        wait -n
    done
    echo "== $target: ${seconds}s"
    run_one "$target" &
done
wait

failed=()
summary=()
for target in "${targets[@]}"; do
    log="$build/fuzz-$target.log"
    status=$(cat "$build/fuzz-$target.status" 2>/dev/null || echo 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    summary+=("$(printf '%-18s %12s executions  exit %d' "$target" "${runs:-?}" "$status")")
    if [ "$status" -ne 0 ]; then
        failed+=("$target")
        grep -E "^==[0-9]+==|ERROR|SUMMARY|Test unit written|^artifact" "$log" | head -20
    fi
done

echo "== executions per target (${seconds}s each)"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]} (logs: $build/fuzz-<target>.log, inputs: $build/fuzz-crashes/)"
    exit 1
fi
