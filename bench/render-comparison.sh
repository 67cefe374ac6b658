#!/usr/bin/env bash
# End-to-end rendering: one large file (8 channels, 48 kHz, 2 minutes), in 16-bit integers and in 32-bit
# reals, rendered at -6 dB by vorlanix-host, by SoX's vol effect and FFmpeg's volume filter when they are
# installed (each writing the input's sample format), and copied with cp as the floor. Prints each median
# wall time (hyperfine) and the ratios, and whether the targets are met: vorlanix-host at least 3 x faster
# than the faster of the two tools, and within 2 x of the plain copy. A second vorlanix-host row, with
# pins in the file's own encoding (--pins int16 or float32), is shown for information.
#
#   bench/render-comparison.sh [BUILD_DIR]     BUILD_DIR holds tools/vorlanix-host (default: build/release)
#
# Environment: RUNS (timed runs per command, default 7), KEEP=1 keeps the scratch directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
host=$build/tools/vorlanix-host
runs=${RUNS:-7}

for tool in hyperfine sox python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "error: $tool is needed (Debian package: $tool)" >&2
        exit 2
    fi
done
if [ ! -x "$host" ]; then
    echo "error: no $host; build the command-line host first (./run bench builds it)" >&2
    exit 2
fi
have_ffmpeg=0
command -v ffmpeg >/dev/null && have_ffmpeg=1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlanix-render.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
    echo "scratch directory: $scratch"
else
    trap 'rm -rf "$scratch"' EXIT
fi

echo "==> generating 8 channels x 48 kHz x 120 s of noise and tones (16-bit and 32-bit float)"
# Each channel its own signal, at about -10 dBFS so that -6 dB neither clips nor vanishes.
sox -n -r 48000 -c 8 -b 32 -e floating-point "$scratch/in-float.wav" \
    synth 120 pinknoise sine 110 whitenoise sine 440 brownnoise sine 1000-3000 pinknoise square 55 \
    gain -10
sox -D "$scratch/in-float.wav" -b 16 -e signed-integer "$scratch/in-16.wav"
# The new files on the disk before any timing, so that their writing-out does not fall on the first command.
sync

summary=$scratch/summary.txt
: >"$summary"
for format in 16 float; do
    in=$scratch/in-$format.wav
    case $format in
        16) ffmpeg_codec=pcm_s16le pins=int16 label="16-bit" ;;
        float) ffmpeg_codec=pcm_f32le pins=float32 label="32-bit float" ;;
    esac
    commands=(-n vorlanix-host "$host render $in -o $scratch/out-vorlanix-$format.wav --gain all=-6dB")
    # For information: the same render with pins in the file's own encoding.
    commands+=(-n "vorlanix-host --pins $pins"
               "$host render $in -o $scratch/out-vorlanix-pins-$format.wav --gain all=-6dB --pins $pins")
    commands+=(-n sox "sox -D $in $scratch/out-sox-$format.wav vol -6dB")
    if [ "$have_ffmpeg" = 1 ]; then
        commands+=(-n ffmpeg "ffmpeg -nostdin -loglevel error -y -i $in -af volume=-6dB -c:a $ffmpeg_codec \
$scratch/out-ffmpeg-$format.wav")
    fi
    commands+=(-n copy "cp $in $scratch/out-copy-$format.wav")

    echo "==> $label: $(du -h "$in" | cut -f1)"
    hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$scratch/times-$format.json" \
        "${commands[@]}" >/dev/null
    python3 - "$scratch/times-$format.json" "$label" >>"$summary" <<'EOF'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
label = sys.argv[2]
ours = results["vorlanix-host"]
tools = {name: results[name] for name in ("sox", "ffmpeg") if name in results}
copy = results["copy"]
print("%s" % label)
for name, median in results.items():
    print("  %-30s median %8.3f s" % (name, median))
fastest = min(tools, key=tools.get)
speedup = tools[fastest] / ours
to_copy = ours / copy
print("  %s / vorlanix-host: %.2f (target >= 3: %s)" % (fastest, speedup, "met" if speedup >= 3 else "MISSED"))
for name in tools:
    if name != fastest:
        print("  %s / vorlanix-host: %.2f" % (name, tools[name] / ours))
print("  vorlanix-host / copy: %.2f (target <= 2: %s)" % (to_copy, "met" if to_copy <= 2 else "MISSED"))
EOF
done

[ "$have_ffmpeg" = 1 ] || echo "(ffmpeg is not installed: compared with sox only)" >>"$summary"
echo
echo "rendering comparison on $(nproc) CPUs (median of $runs runs each):"
cat "$summary"
! grep -q MISSED "$summary"
