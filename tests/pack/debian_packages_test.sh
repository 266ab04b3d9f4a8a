#!/usr/bin/env bash
# The Debian packages CPack makes from this build tree: what each holds, what
# lintian says of them, and that what they install runs.
#   debian_packages_test.sh BUILD_DIR PARSER_LIBRARY_SONAME VERSION
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 BUILD_DIR PARSER_LIBRARY_SONAME VERSION" >&2
    exit 2
fi
build=$1
soname=$2
version=$3

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for tool in cpack dpkg-deb dpkg-shlibdeps lintian readelf systemd-analyze; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (./run installs it)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-deb-test.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "== cpack"
if ! (cd "$build" && cpack -G DEB -B "$work/dist") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack"
    exit 1
fi
arch=$(dpkg --print-architecture)
pack_deb="$work/dist/orvex-pack_${version}_${arch}.deb"
orvexd_deb="$work/dist/orvexd_${version}_${arch}.deb"
pack_dbgsym="$work/dist/orvex-pack-dbgsym_${version}_${arch}.ddeb"
orvexd_dbgsym="$work/dist/orvexd-dbgsym_${version}_${arch}.ddeb"
for deb in "$pack_deb" "$orvexd_deb" "$pack_dbgsym" "$orvexd_dbgsym"; do
    [ -f "$deb" ] || { ls -l "$work/dist"; echo "FAIL: $deb not made"; exit 1; }
done

# expect_paths DEB PATH...: each path is in the package.
expect_paths() {
    local deb=$1
    shift
    local listing
    listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
    for path in "$@"; do
        grep -qxF "$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
    done
}
# expect_field DEB FIELD PATTERN: the control field matches (extended regex).
expect_field() {
    local value
    value=$(dpkg-deb -f "$1" "$2")
    grep -qE "$3" <<<"$value" || fail "$(basename "$1") $2 is \"$value\", wanted /$3/"
}

echo "== contents"
dpkg-deb -c "$pack_deb"
dpkg-deb -c "$orvexd_deb"
expect_paths "$pack_deb" ./usr/bin/orvex-pack ./usr/bin/orvex-encrypt \
    ./usr/lib/orvex-patch/orvex-patch ./usr/lib/orvex-patch/orvex-patch-wizard.so \
    "./usr/lib/orvex-patch/$soname" \
    ./usr/share/man/man1/orvex-pack.1.gz ./usr/share/man/man1/orvex-patch.1.gz \
    ./usr/share/man/man1/orvex-encrypt.1.gz ./usr/share/doc/orvex-pack/copyright \
    ./usr/share/doc/orvex-pack/changelog.gz ./usr/share/doc/orvex-pack/examples/manifest.json \
    ./usr/share/doc/orvex-pack/signing.md
expect_paths "$orvexd_deb" ./usr/sbin/orvexd ./usr/share/man/man8/orvexd.8.gz \
    ./lib/systemd/system/orvexd.service ./etc/orvexd/profile.json \
    ./usr/share/doc/orvexd/copyright ./usr/share/doc/orvexd/changelog.gz \
    ./usr/share/doc/orvexd/README.md
dpkg-deb -c "$orvexd_deb" | grep -q '\./etc/systemd/' && fail "orvexd enables its unit by itself"
dpkg-deb -c "$pack_deb" | grep -q 'sbin/orvexd' && fail "orvex-pack holds orvexd"

echo "== control"
for deb in "$pack_deb" "$orvexd_deb"; do
    dpkg-deb -f "$deb"
    expect_field "$deb" Version "^${version//./\\.}$"
    expect_field "$deb" Depends "libssl3"
    expect_field "$deb" Depends "libgrpc\+\+"
done
expect_field "$pack_deb" Depends "libxerces-c3\.2"
expect_field "$pack_deb" Depends "libqt6widgets6"
expect_field "$pack_deb" Recommends "orvexd"
dpkg-deb --ctrl-tarfile "$orvexd_deb" | tar -xO ./conffiles | grep -qxF /etc/orvexd/profile.json ||
    fail "orvexd does not keep /etc/orvexd/profile.json as a conffile"

echo "== lintian --pedantic"
lintian --fail-on error --display-info --pedantic --tag-display-limit 0 "$pack_deb" "$orvexd_deb" 2>&1 |
    grep -v '^running with root privileges' | tee "$work/lintian.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors"
grep -qE 'unstripped-binary|debug-file' "$work/lintian.txt" && fail "lintian finds unstripped binaries"
grep -E 'hardening-no-' "$work/lintian.txt" && fail "lintian finds binaries built without hardening"

echo "== the orvexd unit and its maintainer scripts"
dpkg-deb --fsys-tarfile "$orvexd_deb" | tar -xO ./lib/systemd/system/orvexd.service >"$work/orvexd.service"
score=$(systemd-analyze security --offline=true "$work/orvexd.service" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $score"
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 3.0) }' || fail "the unit is exposed: \"$score\" (at most 3)"
control="$work/control"
dpkg-deb -e "$orvexd_deb" "$control"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "orvexd has no executable $script"
done
# Each script runs against stand-ins that record their calls; its test for a
# running systemd looks at a folder of this test instead of /run/systemd/system.
stubs="$work/stubs"
mkdir -p "$stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$stubs/$tool"
    chmod +x "$stubs/$tool"
done
# maintainer_calls SYSTEMD(yes|no) SCRIPT ARGS...: the calls of one run, ";"-separated.
maintainer_calls() {
    local running=$1 script=$2
    shift 2
    rm -rf "$work/calls" "$work/systemd-running"
    [ "$running" = yes ] && mkdir -p "$work/systemd-running"
    sed "s|/run/systemd/system|$work/systemd-running|g" "$control/$script" >"$work/script"
    PATH="$stubs:$PATH" DPKG_ROOT="" sh "$work/script" "$@" >/dev/null 2>&1 || echo "exit $?;"
    [ -f "$work/calls" ] && tr '\n' ';' <"$work/calls"
}
unit=orvexd.service
while IFS='|' read -r running script args want; do
    # shellcheck disable=SC2086 # the arguments are words
    got=$(maintainer_calls "$running" "$script" $args)
    [ "$got" = "$want" ] || fail "$script $args (systemd running: $running) calls \"$got\", wanted \"$want\""
done <<EOT
yes|prerm|remove|deb-systemd-invoke stop $unit;
yes|prerm|upgrade $version|
no|prerm|remove|
yes|postinst|configure|deb-systemd-helper unmask $unit;deb-systemd-helper update-state $unit;systemctl --system daemon-reload;deb-systemd-invoke start $unit;
yes|postinst|configure 1.0.0|deb-systemd-helper unmask $unit;deb-systemd-helper update-state $unit;systemctl --system daemon-reload;deb-systemd-invoke restart $unit;
no|postinst|configure 1.0.0|deb-systemd-helper unmask $unit;deb-systemd-helper update-state $unit;
yes|postrm|remove|systemctl --system daemon-reload;deb-systemd-helper mask $unit;
EOT

echo "== installed files run"
root="$work/root"
dpkg-deb -x "$pack_deb" "$root"
dpkg-deb -x "$orvexd_deb" "$root"
grep -q -- '--profile /etc/orvexd/profile.json --state /var/lib/orvexd' \
    "$root/lib/systemd/system/orvexd.service" || fail "the unit does not run from /etc/orvexd and /var/lib/orvexd"
out=$("$root/usr/bin/orvex-pack" version 2>&1)
[ "$out" = "orvex-pack $version" ] || fail "orvex-pack version says \"$out\""

# Shipped stripped, each binary's symbols in the -dbgsym package under its
# build id.
dpkg-deb -x "$pack_dbgsym" "$work/debug"
dpkg-deb -x "$orvexd_dbgsym" "$work/debug"
for binary in usr/bin/orvex-pack usr/lib/orvex-patch/orvex-patch \
    usr/lib/orvex-patch/orvex-patch-wizard.so usr/sbin/orvexd; do
    sections=$(readelf -S -W "$root/$binary")
    grep -qE ' \.(symtab|debug_info) ' <<<"$sections" && fail "$binary is not stripped"
    id=$(readelf -n "$root/$binary" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    if [ -z "$id" ] || [ ! -f "$work/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ]; then
        fail "$binary (build id \"$id\"): no symbols in the -dbgsym package"
    fi
done

# The installed README names installed paths, none of the source tree.
readme="$root/usr/share/doc/orvexd/README.md"
grep -qF '/usr/sbin/orvexd --profile /etc/orvexd/profile.json --state /var/lib/orvexd' "$readme" ||
    fail "the installed README does not say how the package runs orvexd"
grep -nE '`(\./build|examples|protocol|quorvel|bench|tests|orvexd|tools)/' "$readme" &&
    fail "the installed README names source files"

# The packaged orvexd starts with the packaged profile.
mkdir -p "$work/state"
"$root/usr/sbin/orvexd" --profile "$root/etc/orvexd/profile.json" --state "$work/state" \
    --listen 127.0.0.1:0 >"$work/orvexd.out" 2>"$work/orvexd.err" &
server_pid=$!
listening=""
for _ in $(seq 1 100); do
    listening=$(grep -m1 '^orvexd listening on 127.0.0.1:' "$work/orvexd.out" || true)
    [ -n "$listening" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$listening" ] || fail "the packaged orvexd does not start: $(cat "$work/orvexd.err")"
kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=""

# The program as installed tells its version.
help=$(cd "$work" && timeout 30 env DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=offscreen \
    "$root/usr/lib/orvex-patch/orvex-patch" -help 2>&1 </dev/null)
code=$?
echo "$help"
[ "$code" -eq 0 ] || fail "orvex-patch -help exits with $code"
grep -qF "$version" <<<"$help" || fail "orvex-patch -help does not print the version $version"

# The installed program links no Qt itself, and loads its installed wizard
# module, which shows the configuration error of a folder without a package
# (without a display, on standard error).
wizard=$(cd "$work" && timeout 30 env DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM= \
    "$root/usr/lib/orvex-patch/orvex-patch" 2>&1 </dev/null)
[ "$wizard" = "Orvex Patch Downloader Error. Configuration File Error." ] ||
    fail "the installed wizard run says \"$wizard\""
grep -q '^LoadWizardModule' "$work/zirorodeverozo.log" &&
    fail "the installed program did not load its wizard: $(cat "$work/zirorodeverozo.log")"
readelf -d "$root/usr/lib/orvex-patch/orvex-patch" | grep -q 'NEEDED.*libQt' &&
    fail "the installed program links Qt"

# The installed program delivers a package from elsewhere (-package) only
# once it has verified it: with a keyring it goes on to the (absent) server,
# without one it refuses.
echo "== the installed program verifies a package given with -package"
pki="$work/pki"
mkdir -p "$pki" "$work/run"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >"$pki/signer.ext"
if openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -keyout "$pki/root.key" \
        -out "$pki/root.pem" -days 2 -subj "/CN=Test Root" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign" >"$pki/log" 2>&1 &&
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -keyout "$pki/signer.key" \
        -out "$pki/signer.csr" -subj "/CN=Test Signer" >>"$pki/log" 2>&1 &&
    openssl x509 -req -in "$pki/signer.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial \
        -days 2 -extfile "$pki/signer.ext" -out "$pki/signer.pem" >>"$pki/log" 2>&1 &&
    "$build/bin/orvex-pack" build "$root/usr/share/doc/orvex-pack/examples/manifest.json" "$work/pkg" \
        --sign-key "$pki/signer.key" --sign-cert "$pki/signer.pem" >>"$pki/log" 2>&1; then
    installed() {
        (cd "$work/run" && timeout 60 env -u ORVEX_KEYRING DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM= \
            "$root/usr/lib/orvex-patch/orvex-patch" -noui -h 127.0.0.1:1 -u admin -t 0 -package "$work/pkg" "$@" \
            </dev/null >/dev/null 2>&1)
        echo $?
    }
    code=$(installed -keyring "$pki/root.pem")
    grep -q "^VerifyPackage: $work/pkg/ verified: 8 files, signed by CN=Test Signer" "$work/run/zirorodeverozo.log" ||
        fail "the installed program did not verify the package: $(cat "$work/run/zirorodeverozo.log")"
    [ "$code" -eq 2 ] || fail "the verified package did not go on to the connection (exit $code)"
    if [ ! -e /etc/orvex-patch/keyring.pem ]; then
        code=$(installed)
        if [ "$code" -ne 1 ] || ! grep -q '^VerifyPackage: -package needs a keyring' "$work/run/zirorodeverozo.log"; then
            fail "without a keyring the installed program took the package (exit $code)"
        fi
    fi
else
    cat "$pki/log"
    fail "no signed package to try"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
