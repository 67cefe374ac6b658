#!/usr/bin/env bash
# Makes sure that Wine can run 32-bit Windows programs on this machine, before the Windows tests rely on
# it: creates the build's Wine prefix (the first start, bounded in time) and runs a command in it. Fails
# with a clear message when Wine is missing, hangs or cannot start, so that the Windows stage of a run
# fails instead of passing silently.
#
#   scripts/check-wine.sh [PREFIX]   default PREFIX: build/windows-i686/wineprefix (as the windows-i686 preset)
#
# VORLANIX_WINE_TIMEOUT bounds the first start in seconds (default 180).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

prefix=${1:-$PWD/build/windows-i686/wineprefix}
limit=${VORLANIX_WINE_TIMEOUT:-180}

# The same environment as the test programs get from the windows-i686 toolchain.
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

fail() {
    echo "error: Wine cannot run 32-bit Windows programs here: $1" >&2
    [ $# -gt 1 ] && printf '%s\n' "$2" | tail -n 20 | sed 's/^/  | /' >&2
    echo "  (Debian: dpkg --add-architecture i386 && apt-get update && apt-get install wine wine32:i386;" >&2
    echo "   a damaged prefix can be removed: rm -rf '$prefix')" >&2
    exit 1
}

command -v wine >/dev/null 2>&1 || fail "there is no 'wine' command"
command -v wineboot >/dev/null 2>&1 || fail "there is no 'wineboot' command"
command -v timeout >/dev/null 2>&1 || fail "there is no 'timeout' command to bound the first start"

mkdir -p "$(dirname "$prefix")"
if [ ! -f "$prefix/system.reg" ]; then
    echo "==> creating the Wine prefix $prefix (at most ${limit} s)"
fi
status=0
output=$(timeout --kill-after=10 "$limit" wineboot --init 2>&1) || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "wineboot did not finish within ${limit} s" "$output"
elif [ "$status" -ne 0 ]; then
    fail "wineboot failed with status $status" "$output"
fi

status=0
output=$(timeout --kill-after=10 60 wine cmd /c echo vorlanix-wine-ok 2>&1) || status=$?
if [ "$status" -ne 0 ] || ! printf '%s' "$output" | tr -d '\r' | grep -qx 'vorlanix-wine-ok'; then
    fail "a command in the prefix did not run (status $status)" "$output"
fi
echo "==> Wine runs 32-bit Windows programs ($(wine --version 2>/dev/null || echo 'unknown version'))"
