#!/usr/bin/env bash
# clang-tidy (.clang-tidy at the root) on every C++ source file the build
# compiles. Usage: tools/lint/tidy.sh BUILD_DIR (configured, code generated).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: tidy.sh BUILD_DIR}
cd "$root"
# The project's own sources the build compiles (not generated code).
mapfile -t files < <(python3 -c '
import json, os, sys
root = sys.argv[1]
seen = set()
for entry in json.load(open(sys.argv[2])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/") and "/build" not in path[len(root):] and path not in seen:
        seen.add(path)
        print(path)
' "$root" "$build/compile_commands.json")
jobs=$(nproc)
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
        --extra-arg=-Wno-unknown-warning-option 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' >&2)
echo "tidy: ${#files[@]} files clean"
