#!/usr/bin/env bash
# clang-tidy (.clang-tidy at the root) on every C++ source file the builds
# compile. Usage: tools/lint/tidy.sh BUILD_DIR [BUILD_DIR...] (configured, code
# generated); a file compiled in more than one is checked once, with the flags
# of the first that compiles it (the fuzz build adds only the harnesses).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
: "${1:?usage: tidy.sh BUILD_DIR [BUILD_DIR...]}"
cd "$root"
# The project's own sources the build compiles (not generated code).
mapfile -t files < <(python3 -c '
import json, os, sys
root = sys.argv[1]
seen = set()
for db in sys.argv[2:]:
    for entry in json.load(open(os.path.join(db, "compile_commands.json"))):
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(root + "/") and "/build" not in path[len(root):] and path not in seen:
            seen.add(path)
            print(db + "\t" + path)
' "$root" "$@")
jobs=$(nproc)
status=0
for db in "$@"; do
    printf '%s\n' "${files[@]}" | awk -F '\t' -v db="$db" '$1 == db { print $2 }' |
        xargs -r -P "$jobs" -n 4 clang-tidy -p "$db" --quiet \
            --extra-arg=-Wno-unknown-warning-option \
            2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' >&2) || status=1
done
((status == 0)) || { echo "tidy: findings above" >&2; exit 1; }
echo "tidy: ${#files[@]} files clean"
