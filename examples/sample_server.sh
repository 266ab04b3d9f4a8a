# shellcheck shell=bash
# Shared by demo.sh and wizard.sh (sourced, not run): a scratch folder and the
# sample orvexd on a free loopback port, both gone when the script exits.
#   sample_server_start NAME BUILD_DIR   sets: build_dir here work package address
# shellcheck disable=SC2034 # the variables it sets are for the sourcing script

sample_server_start() {
    local name=$1
    build_dir=$(cd "$2" && pwd)
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    local orvexd="$build_dir/orvexd/orvexd"
    [ -x "$orvexd" ] || { echo "$name: $orvexd not built" >&2; exit 1; }

    work=$(mktemp -d "/tmp/orvex-$name.XXXXXX")
    server_pid=""
    trap sample_server_cleanup EXIT
    trap "exit 130" INT TERM

    package=$("$here/make_package.sh" "$build_dir" "$work/package" | tail -n 1)

    mkdir -p "$work/state"
    "$orvexd" --profile "$here/orvexd-profile.json" --state "$work/state" \
        --listen 127.0.0.1:0 >"$work/orvexd.out" 2>"$work/orvexd.err" &
    server_pid=$!

    address=""
    for _ in $(seq 1 100); do
        address=$(sed -n 's/^orvexd listening on \(.*\)$/\1/p' "$work/orvexd.out")
        [ -n "$address" ] && break
        kill -0 "$server_pid" 2>/dev/null || { cat "$work/orvexd.err" >&2; exit 1; }
        sleep 0.1
    done
    [ -n "$address" ] || { echo "$name: orvexd did not start" >&2; exit 1; }
}

sample_server_cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
