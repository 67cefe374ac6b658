#!/usr/bin/env bash
# Checks the packages in build/packages as a user gets them:
#   the Debian package: its control fields, lintian (no error but the missing copyright file: no licence has
#   been chosen yet), and the installed tool run from a fresh root the package is unpacked into (dpkg-deb -x):
#   --version, info, a short render and validate, with no option or variable naming the module;
#   the Windows archive: its contents, and that each DLL in it is byte for byte the DLL its build tested.
# Under CI=true the 64-bit DLL is required whenever the windows-x86_64 preset exists.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
arch=$(dpkg --print-architecture)
deb=build/packages/vorlanix_${version}_${arch}.deb
zip=build/packages/vorlanix-${version}-windows.zip
fail() { echo "error: $*" >&2; exit 1; }

echo "==> $deb"
[ -f "$deb" ] || fail "no $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
[ "$(dpkg-deb --field "$deb" Section)" = sound ] || fail "the package's section is not sound"
dpkg-deb --field "$deb" Depends | grep -q 'libsndfile1' || fail "the package does not depend on libsndfile"
dpkg-deb --field "$deb" Depends | grep -q 'libtag1v5' || fail "the package does not depend on TagLib"

echo "==> lintian"
status=0
report=$(lintian --fail-on error --suppress-tags no-copyright-file --tag-display-limit 0 "$deb" 2>&1) || status=$?
printf '%s\n' "$report" | grep -v '^running with root privileges' || true
[ "$status" -eq 0 ] || fail "lintian reports errors (status $status)"

echo "==> the installed tool, from the package unpacked into a fresh root"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
tool=$root/usr/bin/vorlanix-host
run() { echo "\$ vorlanix-host $*"; env -u VORLANIX_MODULE "$tool" "$@"; }
expected="vorlanix-host $version
module $version ($root/usr/lib/vorlanix/vorlanix.so)"
actual=$(run --version)
echo "$actual"
[ "$actual" = "\$ vorlanix-host --version
$expected" ] || fail "the installed vorlanix-host --version does not name the installed module at version $version"
run info --channels 2 --repeat 2 | head -n 5
run demo "$root/demo.wav" | tail -n 2
run render "$root/demo.wav" -o "$root/quieter.wav" --gain all=-6dB --pins int16 | head -n 2
[ -s "$root/quieter.wav" ] || fail "the installed vorlanix-host rendered nothing"
run validate "$root/usr/lib/vorlanix/vorlanix.so" | tail -n 1 | grep -x 'validate: [0-9]* passed, 0 failed, 0 skipped' ||
    fail "the installed vorlanix-host validate does not pass the installed module with the installed runner"

echo "==> $zip"
[ -f "$zip" ] || fail "no $zip"
unzip -l "$zip"
top=vorlanix-${version}-windows
unzip -Z1 "$zip" | grep -qx "$top/README.md" || fail "the archive holds no README.md"
check_dll() {  # FOLDER BUILD
    unzip -Z1 "$zip" | grep -qx "$top/$1/vorlanix.dll" || fail "the archive holds no $1/vorlanix.dll"
    cmp <(unzip -p "$zip" "$top/$1/vorlanix.dll") "build/$2/module/vorlanix.dll" ||
        fail "$1/vorlanix.dll in the archive is not the DLL build/$2 tested"
    echo "$1/vorlanix.dll is build/$2/module/vorlanix.dll, byte for byte"
}
check_dll 32-bit windows-i686
if [ "${CI:-}" = "true" ] && cmake --list-presets=configure 2>/dev/null | grep -q '"windows-x86_64"'; then
    check_dll 64-bit windows-x86_64
elif unzip -Z1 "$zip" | grep -qx "$top/64-bit/vorlanix.dll"; then
    check_dll 64-bit windows-x86_64
fi
echo "==> packages checked"
