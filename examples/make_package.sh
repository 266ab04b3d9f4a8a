#!/usr/bin/env bash
# Builds the sample patch package folder from examples/manifest.json:
#   make_package.sh BUILD_DIR OUT_DIR
# with the build tree's orvex-pack (orvex-pack build, which also checks the
# result as orvex-pack lint does). The last line printed is OUT_DIR.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR OUT_DIR" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

pack="$build_dir/bin/orvex-pack"
if [ ! -x "$pack" ]; then
    echo "make_package: $pack not built" >&2
    exit 1
fi
"$pack" build "$here/manifest.json" "$2"
