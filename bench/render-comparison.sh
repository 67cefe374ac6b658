#!/usr/bin/env bash
# End-to-end rendering at -6 dB of 8-channel, 48 kHz files: 2 minutes of 16-bit integers and of 32-bit reals,
# and 10 minutes of 24-bit and of 32-bit integers. Each file is rendered by vorlanix-host, by SoX's vol effect
# and by FFmpeg's volume filter (each writing the input's sample format), and copied with cp and with a
# user-space copy (dd bs=1M) as the floors; every row is timed with all the processors that the script may
# run on, and with the processor count limited to two and to one (taskset -c, the last processors of the
# allowed set). Prints each median wall time (hyperfine), the peak memory of every render (/usr/bin/time -v,
# one run each), the ratios, and whether the targets are met.
#
# Every command writes a new file in every timed run, the same for every tool: its output is removed and a
# sync run before the clock starts (neither timed, hyperfine's --prepare for that command), so that no run
# pays for truncating or replacing an earlier output, nor for the writing-out of an earlier run's. That is
# the case of a render to a new name. The case of a render over an existing file has rows of its own:
# vorlanix-host replacing the file it wrote before, which waits for its data to reach the disk before the
# rename, against cp over an existing copy followed by a sync of that copy (cp IN OUT && sync OUT), each
# after a sync.
#
#   * every file: vorlanix-host at least 3.5 x faster than the faster of SoX and FFmpeg, at every processor count;
#   * 16-bit and float files: vorlanix-host within 1.25 x the user-space copy with all processors, 1.4 x with
#     two, 1.5 x with one;
#   * every render of vorlanix-host: a peak memory (maximum resident set) within 32 MiB, whatever the length.
#
# Then loudness, on the 16-bit 2-minute file, at the same processor counts (LOUDNESS=0 leaves it out):
#
#   * measuring integrated loudness, range and true peak (vorlanix-host measure) at least 3 x faster than
#     FFmpeg's ebur128 filter with peak=true;
#   * normalising to -23 LUFS under a -1 dBTP ceiling (vorlanix-host render --normalize lufs=-23,tp=-1) at least
#     3 x faster than FFmpeg's loudnorm in two passes (linear, the second given the first's figures) and than
#     SoX's --norm (to a -1 dBFS peak, its only target);
#   * a render with --loudness at most 1.3 x the same render without;
#   * the peak memory of the measuring runs within 32 MiB.
#
# A second vorlanix-host row for the 2-minute files, with pins in the file's own encoding (--pins int16 or
# float32), is shown for information.
#
#   bench/render-comparison.sh [BUILD_DIR]     BUILD_DIR holds tools/vorlanix-host (default: build/release)
#
# Environment: RUNS (timed runs per command for the 2-minute files, default 7), LONG_RUNS (for the 10-minute
# files, default 3), LONG_SECONDS (their length, default 600), FILES (which of the files to time, default
# "16 float 24 32"), LOUDNESS (0 leaves the loudness rows out; default 1), KEEP=1 keeps the scratch directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
host=$build/tools/vorlanix-host
runs=${RUNS:-7}
long_runs=${LONG_RUNS:-3}
long_seconds=${LONG_SECONDS:-600}
read -r -a files <<<"${FILES:-16 float 24 32}"
for format in "${files[@]}"; do
    case $format in
        16 | float | 24 | 32) ;;
        *) echo "error: FILES holds '$format'; the files are 16, float, 24 and 32" >&2; exit 2 ;;
    esac
done

for tool in hyperfine sox ffmpeg python3 taskset dd /usr/bin/time; do
    if ! command -v "$tool" >/dev/null; then
        echo "error: $tool is needed (scripts/deps.sh, group render, installs it)" >&2
        exit 2
    fi
done
if [ ! -x "$host" ]; then
    echo "error: no $host; build the command-line host first (./run bench builds it)" >&2
    exit 2
fi

# The processors this script may run on, and the last two and the last one of them.
read -r -a allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
count=${#allowed[@]}
cpu_sets=("all" "${allowed[$((count - 1))]}")
if [ "$count" -ge 2 ]; then
    cpu_sets=("all" "${allowed[$((count - 2))]},${allowed[$((count - 1))]}" "${allowed[$((count - 1))]}")
fi

# Sets pin (the command prefix that limits a run to the processors of a set: none for "all"), processors (their
# count) and run (the prefix as text, for hyperfine's command lines).
use_processors() {
    if [ "$1" = all ]; then
        pin=() processors=$count
    else
        pin=(taskset -c "$1") processors=$(tr ',' '\n' <<<"$1" | wc -l)
    fi
    run="${pin[*]}${pin[*]:+ }"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlanix-render.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
    echo "scratch directory: $scratch"
else
    trap 'rm -rf "$scratch"' EXIT
fi

# Each channel its own signal, at about -10 dBFS so that -6 dB neither clips nor vanishes.
signal=(pinknoise sine 110 whitenoise sine 440 brownnoise sine 1000-3000 pinknoise square 55)
echo "==> generating 8 channels x 48 kHz: 120 s in 16-bit and 32-bit float, $long_seconds s in 24-bit and 32-bit"
sox -n -r 48000 -c 8 -b 32 -e floating-point "$scratch/in-float.wav" synth 120 "${signal[@]}" gain -10
sox -D "$scratch/in-float.wav" -b 16 -e signed-integer "$scratch/in-16.wav"
sox -n -r 48000 -c 8 -b 32 -e floating-point "$scratch/long.wav" synth "$long_seconds" "${signal[@]}" gain -10
sox -D "$scratch/long.wav" -b 24 -e signed-integer "$scratch/in-24.wav"
sox -D "$scratch/long.wav" -b 32 -e signed-integer "$scratch/in-32.wav"
rm "$scratch/long.wav"
# The new files on the disk before any timing, so that their writing-out does not fall on the first command.
sync

long_length="$long_seconds s"
[ $((long_seconds % 60)) -eq 0 ] && long_length="$((long_seconds / 60)) min"
summary=$scratch/summary.txt
table=$scratch/table.txt
replacing=$scratch/replacing.txt
: >"$summary"
: >"$table"
: >"$replacing"
for format in "${files[@]}"; do
    in=$scratch/in-$format.wav
    case $format in
        16) codec=pcm_s16le pins=int16 label="16-bit, 2 min" timed=$runs ;;
        float) codec=pcm_f32le pins=float32 label="32-bit float, 2 min" timed=$runs ;;
        24) codec=pcm_s24le pins="" label="24-bit, $long_length" timed=$long_runs ;;
        32) codec=pcm_s32le pins="" label="32-bit integer, $long_length" timed=$long_runs ;;
    esac
    for cpus in "${cpu_sets[@]}"; do
        use_processors "$cpus"
        out=$scratch/out-$format
        declare -A renders=(
            [vorlanix-host]="$host render $in -o $out-vorlanix.wav --gain all=-6dB"
            [sox]="sox -D $in $out-sox.wav vol -6dB"
            [ffmpeg]="ffmpeg -nostdin -loglevel error -y -i $in -af volume=-6dB -c:a $codec $out-ffmpeg.wav"
        )
        declare -A outputs=([vorlanix-host]=$out-vorlanix.wav [sox]=$out-sox.wav [ffmpeg]=$out-ffmpeg.wav)
        # Each command with its own preparation (neither timed): a new file's removed, then a sync; a replaced
        # file's left from the run before (the warm-up's first), then a sync.
        commands=()
        new_file() { commands+=(-n "$1" --prepare "rm -f $2; sync" "$run$3"); }
        replace_file() { commands+=(-n "$1" --prepare sync "$run$2"); }
        new_file vorlanix-host "${outputs[vorlanix-host]}" "${renders[vorlanix-host]}"
        if [ -n "$pins" ]; then
            renders[vorlanix-host --pins $pins]="$host render $in -o $out-vorlanix-pins.wav --gain all=-6dB --pins $pins"
            outputs[vorlanix-host --pins $pins]=$out-vorlanix-pins.wav
            new_file "vorlanix-host --pins $pins" "${outputs[vorlanix-host --pins $pins]}" \
                "${renders[vorlanix-host --pins $pins]}"
        fi
        renders[vorlanix-host replacing]="$host render $in -o $out-replaced.wav --gain all=-6dB"
        replace_file "vorlanix-host replacing" "${renders[vorlanix-host replacing]}"
        new_file sox "${outputs[sox]}" "${renders[sox]}"
        new_file ffmpeg "${outputs[ffmpeg]}" "${renders[ffmpeg]}"
        new_file cp "$out-cp.wav" "cp $in $out-cp.wav"
        new_file dd "$out-dd.wav" "dd if=$in of=$out-dd.wav bs=1M status=none"
        replace_file "cp + sync replacing" "sh -c 'cp $in $out-cp-replaced.wav && sync $out-cp-replaced.wav'"

        echo "==> $label, $processors processor(s): $(du -h "$in" | cut -f1)"
        times=$scratch/times-$format-$processors.json
        hyperfine --style basic --warmup 1 --runs "$timed" --export-json "$times" "${commands[@]}" >/dev/null
        memory=$scratch/memory-$format-$processors.txt
        : >"$memory"
        for name in "${!renders[@]}"; do
            # A new file's render after its output is removed, as timed.
            if [ -n "${outputs[$name]:-}" ]; then rm -f "${outputs[$name]}"; fi
            sync
            # shellcheck disable=SC2086
            /usr/bin/time -v -o "$scratch/time.txt" "${pin[@]}" ${renders[$name]} >/dev/null
            printf '%s\t%s\n' "$name" "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$scratch/time.txt")" \
                >>"$memory"
        done
        unset renders outputs
        python3 - "$times" "$memory" "$label" "$format" "$processors" "$count" "$replacing" \
            >>"$summary" 2>>"$table" <<'EOF'
import json, sys
times_file, memory_file, label, fmt, processors, allowed, replacing_file = sys.argv[1:8]
processors = int(processors)
results = {r["command"]: r["median"] for r in json.load(open(times_file))["results"]}
memory = {}
for line in open(memory_file):
    name, kib = line.rstrip("\n").split("\t")
    memory[name] = int(kib) / 1024.0
ours = results["vorlanix-host"]
tools = {name: results[name] for name in ("sox", "ffmpeg")}
fastest = min(tools, key=tools.get)
speedup = tools[fastest] / ours
to_dd = ours / results["dd"]
to_cp = ours / results["cp"]
everything = processors == int(allowed)
copy_target = 1.25 if everything else (1.5 if processors == 1 else 1.4)
print("%s, %d processor%s%s" % (label, processors, "" if processors == 1 else "s",
                                " (all)" if everything else " (taskset)"))
for name, median in results.items():
    peak = " peak memory %6.1f MiB" % memory[name] if name in memory else ""
    print("  %-30s median %8.3f s%s" % (name, median, peak))
verdict = lambda ok: "met" if ok else "MISSED"
print("  %s / vorlanix-host: %.2f (target >= 3.5: %s)" % (fastest, speedup, verdict(speedup >= 3.5)))
for name in tools:
    if name != fastest:
        print("  %s / vorlanix-host: %.2f" % (name, tools[name] / ours))
if fmt in ("16", "float"):
    print("  vorlanix-host / dd: %.2f (target <= %.2f: %s)" % (to_dd, copy_target, verdict(to_dd <= copy_target)))
else:
    print("  vorlanix-host / dd: %.2f" % to_dd)
print("  vorlanix-host / cp: %.2f" % to_cp)
replaced, copied = results["vorlanix-host replacing"], results["cp + sync replacing"]
print("  vorlanix-host replacing / new file: %.2f (+%.3f s: the replaced file's data synced before the rename)" % (
    replaced / ours, replaced - ours))
print("  vorlanix-host replacing / (cp + sync) replacing: %.2f" % (replaced / copied))
with open(replacing_file, "a") as rows:
    rows.write("| %s | %d | %.3f s | %.3f s | %.2f |\n" % (label, processors, replaced, copied, replaced / copied))
ours_memory = [memory[name] for name in memory if name.startswith("vorlanix-host")]
print("  vorlanix-host peak memory: %.1f MiB (target <= 32: %s)" % (max(ours_memory), verdict(max(ours_memory) <= 32)))
# One row of the table at the end.
sys.stderr.write("| %s | %d | %.3f s | %.3f s | %.3f s | %.3f s | %.3f s | %.2f | %.2f | %.1f MiB |\n" % (
    label, processors, ours, tools["sox"], tools["ffmpeg"], results["dd"], results["cp"], speedup, to_dd,
    max(ours_memory)))
EOF
    done
done

# Loudness: measuring and normalising the 16-bit 2-minute file, and a render with and without --loudness.
if [ "${LOUDNESS:-1}" = 1 ]; then
    in=$scratch/in-16.wav
    [ -f "$in" ] || { echo "error: LOUDNESS=1 needs the 16-bit file (FILES with 16)" >&2; exit 2; }
    # FFmpeg's two passes: the first measures, the second normalises with its figures, linearly.
    loudnorm=$scratch/loudnorm-two-pass.sh
    cat >"$loudnorm" <<'SCRIPT'
#!/usr/bin/env bash
set -euo pipefail
in=$1 out=$2
target="I=-23:TP=-1:LRA=20"
json=$(ffmpeg -nostdin -hide_banner -i "$in" -af "loudnorm=$target:print_format=json" -f null - 2>&1 | sed -n '/^{/,/^}/p')
value() { sed -n "s/.*\"$1\" : \"\([^\"]*\)\".*/\1/p" <<<"$json"; }
ffmpeg -nostdin -loglevel error -y -i "$in" -af "loudnorm=$target:linear=true:measured_I=$(value input_i):measured_TP=$(value input_tp):measured_LRA=$(value input_lra):measured_thresh=$(value input_thresh):offset=$(value target_offset)" -ar 48000 -c:a pcm_s16le "$out"
SCRIPT
    chmod +x "$loudnorm"
    for cpus in "${cpu_sets[@]}"; do
        use_processors "$cpus"
        out=$scratch/out-loudness
        declare -A loudness=(
            [measure]="$host measure $in"
            [ffmpeg ebur128]="ffmpeg -nostdin -loglevel error -i $in -af ebur128=peak=true -f null -"
            [normalize]="$host render $in -o $out-normalized.wav --normalize lufs=-23,tp=-1"
            [ffmpeg loudnorm]="$loudnorm $in $out-loudnorm.wav"
            [sox --norm]="sox $in $out-sox-norm.wav --norm=-1"
            [render]="$host render $in -o $out-plain.wav --gain all=-6dB"
            [render --loudness]="$host render $in -o $out-measured.wav --gain all=-6dB --loudness"
        )
        commands=()
        for name in measure "ffmpeg ebur128" normalize "ffmpeg loudnorm" "sox --norm" render "render --loudness"; do
            commands+=(-n "$name" "$run${loudness[$name]}")
        done
        echo "==> loudness, 16-bit, 2 min, $processors processor(s)"
        times=$scratch/times-loudness-$processors.json
        hyperfine --style basic --warmup 1 --prepare "rm -f $out-*.wav; sync" --runs "$runs" --export-json "$times" \
            "${commands[@]}" >/dev/null
        memory=$scratch/memory-loudness-$processors.txt
        : >"$memory"
        for name in measure normalize "render --loudness"; do
            # shellcheck disable=SC2086
            /usr/bin/time -v -o "$scratch/time.txt" "${pin[@]}" ${loudness[$name]} >/dev/null
            printf '%s\t%s\n' "$name" "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$scratch/time.txt")" \
                >>"$memory"
        done
        unset loudness
        python3 - "$times" "$memory" "$processors" "$count" >>"$summary" <<'EOF'
import json, sys
times_file, memory_file, processors, allowed = sys.argv[1:5]
processors = int(processors)
t = {r["command"]: r["median"] for r in json.load(open(times_file))["results"]}
memory = {}
for line in open(memory_file):
    name, kib = line.rstrip("\n").split("\t")
    memory[name] = int(kib) / 1024.0
verdict = lambda ok: "met" if ok else "MISSED"
print("loudness, 16-bit, 2 min, %d processor%s%s" % (processors, "" if processors == 1 else "s",
                                                    " (all)" if processors == int(allowed) else " (taskset)"))
for name, median in t.items():
    peak = " peak memory %6.1f MiB" % memory[name] if name in memory else ""
    print("  %-30s median %8.3f s%s" % (name, median, peak))
for slower, ours in (("ffmpeg ebur128", "measure"), ("ffmpeg loudnorm", "normalize"), ("sox --norm", "normalize")):
    ratio = t[slower] / t[ours]
    print("  %s / %s: %.2f (target >= 3: %s)" % (slower, ours, ratio, verdict(ratio >= 3)))
ratio = t["render --loudness"] / t["render"]
print("  render --loudness / render: %.2f (target <= 1.3: %s)" % (ratio, verdict(ratio <= 1.3)))
peak = max(memory.values())
print("  measuring peak memory: %.1f MiB (target <= 32: %s)" % (peak, verdict(peak <= 32)))
EOF
    done
fi

echo
echo "rendering comparison (median of $runs runs for the 2-minute files, $long_runs for the longer ones):"
cat "$summary"
echo
echo "| file | processors | vorlanix-host | sox | ffmpeg | dd bs=1M | cp | faster tool / vorlanix-host | vorlanix-host / dd | peak memory |"
echo "|---|---|---|---|---|---|---|---|---|---|"
cat "$table"
echo
echo "replacing an existing output:"
echo
echo "| file | processors | vorlanix-host | cp + sync | vorlanix-host / (cp + sync) |"
echo "|---|---|---|---|---|"
cat "$replacing"
! grep -q MISSED "$summary"
