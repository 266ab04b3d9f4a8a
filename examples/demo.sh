#!/usr/bin/env bash
# A silent delivery of the sample package to a local orvexd:
#   examples/demo.sh BUILD_DIR
# Builds the package from examples/manifest.json with orvex-pack build (through
# make_package.sh) and checks it with orvex-pack lint, starts orvexd with
# examples/orvexd-profile.json on 127.0.0.1 (a free port) and a fresh state
# directory, runs "orvex-patch -noui ... -restart -verify -report FILE" from
# another working directory, then shows the exit code, the log, the report
# with a summary made from it by jq, and what the server received and
# installed. orvexd is stopped at the end; the exit code is the program's.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
# shellcheck source=examples/sample_server.sh
. "$(dirname "$0")/sample_server.sh"
sample_server_start demo "$1"
echo "== package (orvex-pack build examples/manifest.json)"
(cd "$package" && ls -l patches.ini patches/)
echo "== orvex-pack lint"
"$build_dir/bin/orvex-pack" lint "$package" && echo "(clean)"
mkdir -p "$work/run"
echo "== orvexd on $address"

report="$work/run/report.json"
echo "== ORVEX_PASSWORD=... orvex-patch -noui -h $address -u admin -restart -verify -report $report"
code=0
(cd "$work/run" && ORVEX_PASSWORD=secret "$package/orvex-patch" -noui -h "$address" -u admin \
    -restart -verify -report "$report") </dev/null || code=$?
echo "exit code: $code"

echo "== log ($work/run/zirorodeverozo.log)"
tr -d '\r' <"$work/run/zirorodeverozo.log" 2>/dev/null || echo "(no log)"

echo "== report ($report)"
if [ -f "$report" ]; then
    cat "$report"
    echo "-- summary (jq)"
    jq -r '"orvex-patch \(.program.version), \(.mode) to \(.host) as \(.user): exit \(.exit.code) (\(.exit.meaning))",
           "server \(.server.name // "?") (\(.server.system // "?"), code base \(.server.code_base // "?")), queues: \(.server.queues // [] | join(", "))",
           (.patches[] | "  \(.id): \(.verdict // "not judged"), sent \(.sent) to \(.queue // "-") as job \(.job_id // "-"), \(.bytes_sent) bytes in \(.seconds // 0)s, sha256 \(.sha256 // "-" | .[0:16])..., result \(.result // "-"), installed \(.installed // "-")"),
           "restart: \(.restart.action), performed: \(.restart.performed)"' "$report"
else
    echo "(no report)"
fi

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
