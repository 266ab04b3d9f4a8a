#!/usr/bin/env bash
# A silent delivery of the sample package to a local orvexd:
#   examples/demo.sh BUILD_DIR
# Builds the package with make_package.sh, starts orvexd with
# examples/orvexd-profile.json on 127.0.0.1 (a free port) and a fresh state
# directory, runs "orvex-patch -noui ... -restart" from another working
# directory, then shows the exit code, the log and what the server received
# and installed. orvexd is stopped at the end; the exit code is the program's.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
orvexd="$build_dir/orvexd/orvexd"
[ -x "$orvexd" ] || { echo "demo: $orvexd not built" >&2; exit 1; }

work=$(mktemp -d /tmp/orvex-demo.XXXXXX)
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

echo "== package"
package=$("$here/make_package.sh" "$build_dir" "$work/package" | tail -n 1)
(cd "$package" && ls -l patches.ini patches/)

mkdir -p "$work/state" "$work/run"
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
[ -n "$address" ] || { echo "demo: orvexd did not start" >&2; exit 1; }
echo "== orvexd on $address"

echo "== orvex-patch -noui -h $address -u admin -w secret -restart"
code=0
(cd "$work/run" && "$package/orvex-patch" -noui -h "$address" -u admin -w secret -restart) \
    </dev/null || code=$?
echo "exit code: $code"

echo "== log ($work/run/zirorodeverozo.log)"
tr -d '\r' <"$work/run/zirorodeverozo.log" 2>/dev/null || echo "(no log)"

echo "== received by the server (committed downloads)"
echo "-- SHA-256 of the patches before packaging (2-DEF5678 travels encrypted):"
(cd "$here/package/patches" && sha256sum 1-ABC1234.bin 2-DEF5678.plain)
grep -E '"call": ?"DL_closeSession"' "$work/state/journal.jsonl" || echo "(none)"
echo "== installed by the server"
grep -E '"call": ?"(install|SERVER_restart|SERVER_reboot)"' "$work/state/journal.jsonl" ||
    echo "(none)"
patch_info=$(find "$work/state/files" -name patchInfo | head -n 1)
if [ -n "$patch_info" ]; then
    echo "-- installed-patch file ${patch_info#"$work/state/files"}:"
    tr -d '\r' <"$patch_info"
fi
exit "$code"
