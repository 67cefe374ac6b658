#!/usr/bin/env bash
# Makes sure that Wine can run 32-bit or 64-bit Windows programs on this machine, before the Windows tests
# rely on it: creates the build's Wine prefix (the first start, bounded in time) and runs a command in it.
# Fails with a clear message when Wine is missing, hangs or cannot start, so that the Windows stage of a
# run fails instead of passing silently.
#
#   scripts/check-wine.sh [win32|win64] [PREFIX]
#       win32 (default): PREFIX defaults to build/windows-i686/wineprefix (as the windows-i686 preset)
#       win64:           PREFIX defaults to build/windows-x86_64/wineprefix (as the windows-x86_64 preset)
#
# VORLANIX_WINE_TIMEOUT bounds the first start in seconds (default 180).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

arch=${1:-win32}
case "$arch" in
    win32) bits=32 preset=windows-i686 ;;
    win64) bits=64 preset=windows-x86_64 ;;
    *) echo "error: unknown Wine architecture '$arch' (win32 or win64)" >&2; exit 2 ;;
esac
prefix=${2:-$PWD/build/$preset/wineprefix}
limit=${VORLANIX_WINE_TIMEOUT:-180}

# The same environment and loader as the test programs get from the preset's toolchain file.
export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

fail() {
    echo "error: Wine cannot run $bits-bit Windows programs here: $1" >&2
    [ $# -gt 1 ] && printf '%s\n' "$2" | tail -n 20 | sed 's/^/  | /' >&2
    if [ "$arch" = win32 ]; then
        echo "  (Debian: dpkg --add-architecture i386 && apt-get update && apt-get install wine wine32:i386;" >&2
    else
        echo "  (Debian: apt-get install wine wine64;" >&2
    fi
    echo "   a damaged prefix can be removed: rm -rf '$prefix')" >&2
    exit 1
}

if [ "$arch" = win32 ]; then
    command -v wine >/dev/null 2>&1 || fail "there is no 'wine' command"
    loader=wine
else
    # Debian keeps the 64-bit loader out of the search path.
    loader=$(command -v wine64 2>/dev/null || true)
    for candidate in /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
        [ -n "$loader" ] && break
        [ -x "$candidate" ] && loader=$candidate
    done
    [ -n "$loader" ] || fail "there is no 64-bit Wine loader (wine64)"
    export WINELOADER=$loader
fi
command -v timeout >/dev/null 2>&1 || fail "there is no 'timeout' command to bound the first start"

mkdir -p "$(dirname "$prefix")"
if [ ! -f "$prefix/system.reg" ]; then
    echo "==> creating the $bits-bit Wine prefix $prefix (at most ${limit} s)"
fi
status=0
output=$(timeout --kill-after=10 "$limit" "$loader" wineboot --init 2>&1) || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "wineboot did not finish within ${limit} s" "$output"
elif [ "$status" -ne 0 ]; then
    fail "wineboot failed with status $status" "$output"
fi

status=0
output=$(timeout --kill-after=10 60 "$loader" cmd /c echo vorlanix-wine-ok 2>&1) || status=$?
if [ "$status" -ne 0 ] || ! printf '%s' "$output" | tr -d '\r' | grep -qx 'vorlanix-wine-ok'; then
    fail "a command in the prefix did not run (status $status)" "$output"
fi
echo "==> Wine runs $bits-bit Windows programs ($("$loader" --version 2>/dev/null || echo 'unknown version'))"
