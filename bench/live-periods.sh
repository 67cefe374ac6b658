#!/usr/bin/env bash
# vorlanix-host live on JACK's dummy driver, 64 channels at 48 kHz: the time the effect takes per period as a
# share of the period, at periods of 32, 64, 256 and 1024 frames, as the tool measures it inside its process
# callback (the clock read before and after Process; "status" reports the mean and the longest); then the
# xruns of one long run at 64 frames. The target: at most 1 % of the period at 64 frames, and no xrun over the
# long run. Meaningful only on a machine that is otherwise idle.
#
#   bench/live-periods.sh [BUILD]     BUILD default build/release
#
# Environment: SECONDS_EACH (default 10), LONG_SECONDS (default 60), PERIODS (default "32 64 256 1024"),
# REALTIME (1: jackd -R, realtime scheduling; 0: --no-realtime; default: realtime where the system allows it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
host=$build/tools/vorlanix-host
each=${SECONDS_EACH:-10}
long=${LONG_SECONDS:-60}
periods=${PERIODS:-"32 64 256 1024"}
[ -x "$host" ] || { echo "error: no $host; build first (./run test)" >&2; exit 2; }
command -v jackd >/dev/null || { echo "error: no jackd; install Debian's jackd2" >&2; exit 2; }

server=vorlanix-bench-$$
work=$(mktemp -d)
jackd_pid=
stop_server() {
    if [ -n "$jackd_pid" ]; then
        kill "$jackd_pid" 2>/dev/null || true
        wait "$jackd_pid" 2>/dev/null || true
        jackd_pid=
    fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# start_server PERIOD: jackd on the dummy driver under a name of this run's own, ready for clients.
start_server() {
    local mode=(--no-realtime)
    [ "${realtime}" = 1 ] && mode=(-R)
    jackd "${mode[@]}" -n "$server" -d dummy -r 48000 -p "$1" >"$work/jackd.log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do
        JACK_DEFAULT_SERVER=$server jack_lsp >/dev/null 2>&1 && return 0
        kill -0 "$jackd_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "error: jackd did not start:" >&2
    cat "$work/jackd.log" >&2
    return 1
}

realtime=${REALTIME:-auto}
if [ "$realtime" = auto ]; then
    realtime=0
    if timeout 2 jackd -R -n "$server-probe" -d dummy -r 48000 -p 256 >"$work/probe.log" 2>&1; [ $? -eq 124 ]; then
        grep -q "realtime mode" "$work/probe.log" && realtime=1
    fi
fi

# run_live PERIOD SECONDS: the tool's status line after SECONDS of 64 channels.
run_live() {
    start_server "$1"
    local line
    line=$({ sleep "$2"; echo status; echo quit; } |
           JACK_DEFAULT_SERVER=$server "$host" live --channels 64 --name bench 2>"$work/live.err" | grep '^status:' || true)
    stop_server
    [ -n "$line" ] || { echo "error: no status from the tool:" >&2; cat "$work/live.err" >&2; return 1; }
    echo "$line"
}

field() { sed -n "s/.*$1.*/\\1/p"; }

echo "==> vorlanix-host live, 64 channels, 48 kHz, dummy driver ($( [ "$realtime" = 1 ] && echo realtime || echo no realtime)), $(nproc) CPUs"
printf '| period | period length | effect, mean | effect, longest | server DSP load | xruns | run |\n'
printf '|---|---|---|---|---|---|---|\n'
status=0
report() {  # PERIOD SECONDS LINE
    local mean most load xruns length
    mean=$(field 'effect \([0-9.]*\) %' <<<"$3")
    most=$(field 'most \([0-9.]*\) %' <<<"$3")
    load=$(field 'load \([0-9.]*\) %' <<<"$3")
    xruns=$(field 'xruns \([0-9]*\);' <<<"$3")
    length=$(awk -v p="$1" 'BEGIN { printf "%.3f ms", p * 1000 / 48000 }')
    printf '| %s frames | %s | %s %% | %s %% | %s %% | %s | %s s |\n' "$1" "$length" "$mean" "$most" "$load" "$xruns" "$2"
    if [ "$1" = 64 ] && awk -v m="$mean" 'BEGIN { exit !(m > 1.0) }'; then
        echo "target missed: the effect takes $mean % of a 64-frame period (at most 1 %)" >&2
        status=1
    fi
}
for period in $periods; do
    report "$period" "$each" "$(run_live "$period" "$each")"
done
line=$(run_live 64 "$long")
report 64 "$long" "$line"
xruns=$(field 'xruns \([0-9]*\);' <<<"$line")
if [ "$xruns" != 0 ]; then
    echo "target missed: $xruns xruns in $long s at 64 frames (none expected on an idle machine)" >&2
    status=1
fi
exit "$status"
