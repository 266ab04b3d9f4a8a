#!/usr/bin/env bash
# Runs shellcheck on every shell script of the tree: *.sh, ./run, .ci/run, the
# Debian maintainer scripts and any other tracked file that starts with a sh
# or bash line. Sourced files are followed (-x) from the root.
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v shellcheck >/dev/null || { echo "shellcheck: not installed (./run installs it)" >&2; exit 1; }
mapfile -t scripts < <(git ls-files | while read -r file; do
    case "$file" in
        *.sh | run | .ci/run) echo "$file" ;;
        *) [ -f "$file" ] && head -n 1 "$file" | grep -qE '^#! *(/usr)?/bin/(env +)?(ba|da)?sh( |$)' && echo "$file" ;;
    esac
done | sort -u)
shellcheck -x "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
