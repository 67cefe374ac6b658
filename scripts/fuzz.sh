#!/usr/bin/env bash
# Builds the operation-sequence fuzzer with clang into build/fuzz (the module and the harness under
# AddressSanitizer and UndefinedBehaviorSanitizer, the module with coverage instrumentation) and runs it
# for SECONDS (default 120) from the committed seed corpus fuzz/corpus.
#
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
#
# New inputs go to build/fuzz/corpus, never into the committed corpus; a failing input is written to
# build/fuzz/artifacts/. The run fails on any crash, sanitizer report, leak, timeout or broken invariant.
# To reproduce a failure: build/fuzz/fuzz/vorlanix-fuzz-operations build/fuzz/artifacts/crash-...
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-120}
[ $# -gt 0 ] && shift
case "$seconds" in
    ''|*[!0-9]*) echo "error: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

build=build/fuzz
jobs=$(nproc 2>/dev/null || echo 2)
jobs=$(( jobs > 4 ? 4 : jobs ))
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DVORLANIX_SANITIZE=address,undefined \
    -DVORLANIX_BUILD_FUZZ=ON \
    -DVORLANIX_BUILD_TESTS=OFF \
    -DVORLANIX_BUILD_TOOLS=OFF \
    -DVORLANIX_WARNINGS_AS_ERRORS="$werror" >/dev/null
cmake --build "$build" -j "$jobs" --target vorlanix-fuzz-operations

fuzzer="$build/fuzz/vorlanix-fuzz-operations"
mkdir -p "$build/corpus" "$build/artifacts"
log="$build/fuzz.log"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

echo "==> fuzzing for ${seconds} s (log: $log)"
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/" "$@" "$build/corpus" fuzz/corpus >"$log" 2>&1 || status=$?

# The last status line holds the totals: "#N DONE cov: C ft: F corp: ...".
summary=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
executions=$(grep -E '^stat::number_of_executed_units:' "$log" | tail -n 1 | awk '{print $2}' || true)
coverage=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$summary")
features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$summary")
corpus=$(sed -n 's/.* corp: \([0-9]*\/[^ ]*\).*/\1/p' <<<"$summary")
echo "==> executions: ${executions:-?}, coverage: ${coverage:-?} edges, ${features:-?} features, corpus: ${corpus:-?}"

if [ "$status" -ne 0 ] || grep -qE '^==[0-9]+==ERROR|runtime error:|invariant breached' "$log"; then
    echo "error: the fuzzer failed (exit $status); the end of its log:" >&2
    tail -n 60 "$log" >&2
    ls "$build/artifacts" >&2 || true
    exit 1
fi
echo "==> no crash, sanitizer report, leak or invariant breach"
