#!/usr/bin/env bash
# Compares the output digests that the test suites of the builds wrote (build/<preset>/output-digest.txt,
# from vorlanix-digest-tests): one fixed set of blocks, NaNs counted as one, must give the same digest on
# every build and processor. Fails on any difference. Run by hand, it compares the builds whose suites
# have run; under CI (CI=true), each of the builds below must have written its digest, or it fails.
#
#   scripts/compare-digests.sh [BUILD_DIR]   default BUILD_DIR: build
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

builds=${1:-build}
# The builds that CI runs: x86-64 Linux, i686 Linux, both Windows DLLs (under Wine), aarch64 Linux (qemu).
expected=(release linux-i686 windows-i686 windows-x86_64 linux-aarch64)

shopt -s nullglob
files=("$builds"/*/output-digest.txt)
status=0

if [ "${CI:-}" = "true" ]; then
    for preset in "${expected[@]}"; do
        if [ ! -f "$builds/$preset/output-digest.txt" ]; then
            echo "error: no output digest from the $preset build ($builds/$preset/output-digest.txt): did its suite run?" >&2
            status=1
        fi
    done
fi
if [ "${#files[@]}" -eq 0 ]; then
    echo "error: no output digest in $builds/*/ (run a test suite first, e.g. ./run test)" >&2
    exit 1
fi

first=${files[0]}
for file in "${files[@]}"; do
    preset=$(basename "$(dirname "$file")")
    printf '==> %-16s %s\n' "$preset" "$(sed -n 's/^all //p' "$file")"
    if ! cmp -s "$file" "$first"; then
        echo "error: the outputs of the $preset build differ from those of $(basename "$(dirname "$first")"):" >&2
        diff "$first" "$file" | sed 's/^/  | /' >&2 || true
        status=1
    fi
done
if [ "$status" -eq 0 ]; then
    echo "==> the same outputs on all ${#files[@]} builds"
fi
exit "$status"
