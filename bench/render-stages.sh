#!/usr/bin/env bash
# Where a render's time goes, stage by stage, as instruction counts (valgrind's callgrind), which repeat from
# run to run where wall times on a shared machine do not. Renders the 2-minute, 8-channel, 48 kHz files of
# the rendering comparison (16-bit, float, 24-bit and 32-bit integers, at -6 dB) on one processor (taskset,
# so that the stages take turns on one thread) and prints, for each file, the instructions of the whole
# render and of each stage: reading and splitting into channels, widening and measuring the input, the
# effect's Process, converting and measuring the outputs, interleaving and writing; in millions and per
# sample.
#
# Valgrind runs the loops that a processor without AVX-512 runs (it does not emulate AVX-512): the AVX2
# loops here, whatever the machine. The system's own work (reading and writing the files) is not counted.
#
#   bench/render-stages.sh [BUILD_DIR]     BUILD_DIR holds tools/vorlanix-host (default: build/release)
#
# Environment: FILES (default "16 float 24 32"), LENGTH (the files' length in seconds, default 120), CPU (the
# processor, default the last one allowed), KEEP=1 keeps the scratch directory with callgrind's files.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
host=$build/tools/vorlanix-host
seconds=${LENGTH:-120}
read -r -a files <<<"${FILES:-16 float 24 32}"
for tool in valgrind callgrind_annotate sox python3 taskset; do
    if ! command -v "$tool" >/dev/null; then
        echo "error: $tool is needed (scripts/deps.sh, group render, installs it)" >&2
        exit 2
    fi
done
if [ ! -x "$host" ]; then
    echo "error: no $host; build the command-line host first (./run bench builds it)" >&2
    exit 2
fi
cpu=${CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlanix-stages.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
    echo "scratch directory: $scratch"
else
    trap 'rm -rf "$scratch"' EXIT
fi

signal=(pinknoise sine 110 whitenoise sine 440 brownnoise sine 1000-3000 pinknoise square 55)
sox -n -r 48000 -c 8 -b 32 -e floating-point "$scratch/in-float.wav" synth "$seconds" "${signal[@]}" gain -10
for format in "${files[@]}"; do
    case $format in
        16 | 24 | 32) sox -D "$scratch/in-float.wav" -b "$format" -e signed-integer "$scratch/in-$format.wav" ;;
        float) ;;
        *) echo "error: FILES holds '$format'; the files are 16, float, 24 and 32" >&2; exit 2 ;;
    esac
done

for format in "${files[@]}"; do
    profile=$scratch/callgrind-$format.out
    taskset -c "$cpu" valgrind --tool=callgrind --callgrind-out-file="$profile" \
        "$host" render "$scratch/in-$format.wav" -o "$scratch/out-$format.wav" --gain all=-6dB >/dev/null 2>&1
    callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$profile" >"$scratch/inclusive-$format.txt"
    python3 - "$scratch/inclusive-$format.txt" "$format" "$seconds" <<'EOF'
import re, sys
path, fmt, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
samples = seconds * 48000 * 8
# Each stage: the functions whose inclusive counts make it up (the largest count of each, as inlined copies
# repeat it). Converting: the encoder's call for all outputs where it is there, the conversions otherwise.
stages = [
    ("reading and splitting into channels", [r"Source::readStored", r"Source::read\(", r"deinterleave<"]),
    ("widening and measuring the input", [r"Level::addWidening(Each)?<"]),
    # The call through the pin records, or the module's own Process where the compiler put the call inline.
    ("the effect's Process", [r"(PinRecords::process|PlugIn::Process)\("]),
    ("converting and measuring the outputs", [r"encodeMeasuredEach<", r"conversion::toInt16ClippedMeasuring\(",
                                              r"conversion::toFloatMeasuring\(", r"encodeMeasuring\(",
                                              r"FloatPeaks::addChannel"]),
    ("interleaving and writing", [r"interleaving::interleave<", r"FileSink::writeStored"]),
]
rows = []
for line in open(path):
    m = re.match(r"\s*([\d,]+) \(", line)
    if m and "intrin.h" not in line:
        rows.append((int(m.group(1).replace(",", "")), line))
total = max(n for n, _ in rows)
print("%s: %.1f M instructions in all, %.2f a sample" % (fmt, total / 1e6, total / samples))
for name, patterns in stages:
    found = [max([n for n, line in rows if re.search(p, line)] or [0]) for p in patterns]
    count = found[0] if name.startswith("converting") and found[0] else sum(found)
    print("  %-40s %8.1f M  %5.2f a sample" % (name, count / 1e6, count / samples))
EOF
done
