#!/usr/bin/env bash
# Fails when clang-format would change any tracked C++ file.
set -euo pipefail
cd "$(dirname "$0")/../.."
files=$(git ls-files '*.h' '*.cpp')
if ! out=$(echo "$files" | xargs clang-format --dry-run --Werror 2>&1); then
    echo "$out" | grep -E '^[^ ].*: (error|warning):' | cut -d: -f1 | sort -u | sed 's/^/needs clang-format: /'
    exit 1
fi
echo "format: $(echo "$files" | wc -l) files clean"
