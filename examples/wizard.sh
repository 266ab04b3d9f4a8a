#!/usr/bin/env bash
# The wizard on the sample package against a local orvexd:
#   examples/wizard.sh BUILD_DIR
# Builds the package with make_package.sh, starts orvexd with
# examples/orvexd-profile.json on 127.0.0.1 (a free port), and opens the wizard
# from the package folder with the host preset (log on as admin / secret).
# Without a display the wizard runs under xvfb-run. orvexd is stopped at the end.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
orvexd="$build_dir/orvexd/orvexd"
[ -x "$orvexd" ] || { echo "wizard: $orvexd not built" >&2; exit 1; }

work=$(mktemp -d /tmp/orvex-wizard.XXXXXX)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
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
[ -n "$address" ] || { echo "wizard: orvexd did not start" >&2; exit 1; }
echo "orvexd on $address (log on as admin, password secret)"

# The log lands in the working directory: keep it beside the package.
cd "$work"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$package/orvex-patch" -h "$address" || true
else
    xvfb-run -a "$package/orvex-patch" -h "$address" || true
fi
echo "log: $(wc -l <"$work/zirorodeverozo.log" 2>/dev/null || echo 0) lines"
