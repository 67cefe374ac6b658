#!/usr/bin/env bash
# The benchmarks, run by ./run bench after the release build. Not part of CI's run: CI only builds them.
#
#   scripts/bench.sh [kernel|render|live|stages|all] [BENCHMARK ARGUMENTS...]
#
#   kernel   Process through the module's table against the copy floor and the plain reference loop, all
#            in one run (medians of 5), then the ratios and targets (scripts/bench-ratios.py). The five
#            repetitions of every benchmark are interleaved in random order with all the others, each with
#            its buffers allocated afresh, so that a kernel and its baselines are timed over the same
#            stretch of a shared machine and over several placements of their buffers, not one each.
#            The shapes that the floor targets hold for are also timed paired: batches of the kernel
#            and of the floor in turn, microseconds apart, whose ratio the targets are checked by.
#            Further arguments go to the benchmark program, e.g. --benchmark_filter='ch:64/rep:1/n:512'.
#   render   the end-to-end rendering comparison (bench/render-comparison.sh)
#   live     the live host's share of the period and its xruns on JACK's dummy driver (bench/live-periods.sh)
#   stages   a render's instructions stage by stage, on one processor (bench/render-stages.sh, callgrind)
#   all      kernel, render and live (the default)
#
# Environment: VORLANIX_BENCH_BUILD (default build/release), VORLANIX_BENCH_CPU (the CPU to pin the kernel
# benchmark to; default the last one).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

what=all
case "${1:-}" in
    kernel|render|live|stages|all) what=$1; shift ;;
esac
build=${VORLANIX_BENCH_BUILD:-build/release}
status=0

if [ "$what" = kernel ] || [ "$what" = all ]; then
    program=$build/bench/vorlanix-kernel-bench
    results=$build/bench/kernel-results.json
    if [ ! -x "$program" ]; then
        echo "error: no $program; build with -DVORLANIX_BUILD_BENCH=ON (the release preset does)" >&2
        exit 2
    fi
    pin=()
    if command -v taskset >/dev/null; then
        pin=(taskset -c "${VORLANIX_BENCH_CPU:-$(($(nproc) - 1))}")
    fi
    echo "==> kernel benchmarks ($(nproc) CPUs); results in $results"
    "${pin[@]}" "$program" --benchmark_min_time=0.1 --benchmark_repetitions=5 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_out="$results" --benchmark_out_format=json \
        "$@" >/dev/null
    python3 scripts/bench-ratios.py "$results" || status=1
fi

if [ "$what" = render ] || [ "$what" = all ]; then
    echo
    echo "==> rendering comparison"
    bench/render-comparison.sh "$build" || status=1
fi

if [ "$what" = live ] || [ "$what" = all ]; then
    echo
    bench/live-periods.sh "$build" || status=1
fi

if [ "$what" = stages ]; then
    bench/render-stages.sh "$build" || status=1
fi
exit "$status"
