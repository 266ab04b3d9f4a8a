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

for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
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
for deb in "$pack_deb" "$orvexd_deb"; do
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
    ./usr/share/doc/orvexd/copyright ./usr/share/doc/orvexd/changelog.gz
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

echo "== lintian"
lintian --fail-on error --display-info --tag-display-limit 0 "$pack_deb" "$orvexd_deb" 2>&1 |
    grep -v '^running with root privileges' | tee "$work/lintian.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors"

echo "== installed files run"
root="$work/root"
dpkg-deb -x "$pack_deb" "$root"
dpkg-deb -x "$orvexd_deb" "$root"
grep -q -- '--profile /etc/orvexd/profile.json --state /var/lib/orvexd' \
    "$root/lib/systemd/system/orvexd.service" || fail "the unit does not run from /etc/orvexd and /var/lib/orvexd"
out=$("$root/usr/bin/orvex-pack" version 2>&1)
[ "$out" = "orvex-pack $version" ] || fail "orvex-pack version says \"$out\""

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
        [ "$code" -eq 1 ] && grep -q '^VerifyPackage: -package needs a keyring' "$work/run/zirorodeverozo.log" ||
            fail "without a keyring the installed program took the package (exit $code)"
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
