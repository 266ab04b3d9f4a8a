#!/usr/bin/env bash
# Assembles a patch package folder from examples/package:
#   make_package.sh BUILD_DIR OUT_DIR
# OUT_DIR receives the program, the parser library (under its soname), the
# patch list, the licence and the patch files.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR OUT_DIR" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
out_dir=$2
source_dir=$(cd "$(dirname "$0")/package" && pwd)

program="$build_dir/app/orvex-patch"
if [ ! -x "$program" ]; then
    echo "make_package: $program not built" >&2
    exit 1
fi

# The parser library the program is linked with, under the name it looks for.
# awk reads to the end: leaving early would kill ldd with SIGPIPE, and
# pipefail would then end this script without a word.
xerces_path=$(ldd "$program" | awk '/libxerces-c/ && !found { print $3; found = 1 }')
if [ -z "$xerces_path" ]; then
    echo "make_package: $program is not linked with Xerces-C" >&2
    exit 1
fi
xerces_soname=$(objdump -p "$xerces_path" | awk '/SONAME/ { print $2 }')

mkdir -p "$out_dir/patches"
cp "$program" "$out_dir/"
cp -L "$xerces_path" "$out_dir/$xerces_soname"
cp "$source_dir/patches.ini" "$source_dir/license.txt" "$out_dir/"
[ -f "$source_dir/config.xml" ] && cp "$source_dir/config.xml" "$out_dir/"
cp "$source_dir/patches/1-ABC1234.bin" "$source_dir/patches/2-DEF5678.txt" "$out_dir/patches/"

# 2-DEF5678 is listed with EncryptionOn=1: its .bin is the encrypted form of
# the .plain file, made by orvex-encrypt. The plain file stays out of the package.
encrypt="$build_dir/tools/orvex-encrypt"
if [ ! -x "$encrypt" ]; then
    echo "make_package: $encrypt not built" >&2
    exit 1
fi
"$encrypt" "$source_dir/patches/2-DEF5678.plain" "$out_dir/patches/2-DEF5678.bin"

echo "$out_dir"
