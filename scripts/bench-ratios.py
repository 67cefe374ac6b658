#!/usr/bin/env python3
"""Ratios of the kernel benchmarks, from the JSON that vorlanix-kernel-bench writes.

    scripts/bench-ratios.py RESULTS.json

For every configuration it prints the module's time over the copy floor's, the reference loop's time over
the floor's, and how much faster the module is than the reference loop, all from one run (medians when the
run had repetitions). For the configurations that the floor targets hold for it also prints the paired
ratio: the median of the module's time over the floor's in batches that alternate within microseconds
(the paired/ benchmarks), which the machine's changes of speed between one benchmark and the next do not
move. Then it checks the targets, the floor targets by the paired ratio where the run has it:

  * native and float64: at most 1.15 x the copy floor at 64 channels x 512 and 8 channels x 4096, and in
    the fan-out shapes: 2 and 8 channels, 4 and 16 repetitions (where the 64 outputs allow them), 64 and
    512 samples;
  * int32, int16, int8 and float32: at most 1.6 x the copy floor at the same shapes;
  * every configuration at least 2 x faster than the reference loop, except where the reference loop is
    already at the floor: within 1.25 x of the floor's time (there the work is the memory traffic itself,
    which no kernel halves). Those are listed as such; every other configuration is checked, also where
    the reference trails the floor by less than 2 x and the kernel must then beat the floor.

Exit status: 0 when every target is met, 1 otherwise.
"""
import json
import sys
from collections import defaultdict

FLOOR_TARGETS = {"native": 1.15, "float64": 1.15, "int32": 1.6, "int16": 1.6, "int8": 1.6, "float32": 1.6}
TARGET_SHAPES = {("64", "512"), ("8", "4096")}  # channels, samples: every repetition count
FAN_OUT = {"channels": {"2", "8"}, "repetitions": {"4", "16"}, "length": {"64", "512"}}
SPEEDUP_TARGET = 2.0
AT_FLOOR = 1.25  # a reference within this factor of the floor is at the floor


def times(results, field="real_time"):
    """Median (or only) value of `field` of each benchmark that reports it, by name."""
    runs = defaultdict(list)
    medians = {}
    for bench in results["benchmarks"]:
        if field not in bench:
            continue
        name = bench.get("run_name", bench["name"])
        if bench.get("run_type") == "aggregate":
            if bench.get("aggregate_name") == "median":
                medians[name] = bench[field]
        else:
            runs[name].append(bench[field])
    for name, values in runs.items():
        if name not in medians:
            values.sort()
            medians[name] = values[len(values) // 2]
    return medians


def targeted(row):
    """Whether the configuration is in the set that the floor targets hold for."""
    if (row["channels"], row["length"]) in TARGET_SHAPES:
        return True
    return all(row[key] in values for key, values in FAN_OUT.items())


def judged(row):
    """The ratio that a floor target is checked by: the paired one where the run has it."""
    return row["paired"] if row["paired"] is not None else row["kernel_floor"]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as handle:
        results = json.load(handle)
    measured = times(results)
    paired = times(results, "kernel/floor")
    context = results.get("context", {})

    rows = []
    for name, kernel in measured.items():
        parts = name.split("/")
        if parts[0] != "kernel":
            continue
        encoding, channels, repetitions, length, placement = parts[1:6]
        shape = "/".join(parts[2:5])
        floor = measured.get("floor/" + shape)
        reference = measured.get("reference/" + "/".join(parts[1:]))
        if floor is None or reference is None:
            continue
        rows.append({
            "encoding": encoding, "channels": channels.split(":")[1], "repetitions": repetitions.split(":")[1],
            "length": length.split(":")[1], "placement": placement,
            "kernel_floor": kernel / floor, "reference_floor": reference / floor, "speedup": reference / kernel,
            "paired": paired.get("paired/" + "/".join(parts[1:])),
        })
    if not rows:
        print("no kernel benchmarks with their baselines in " + sys.argv[1], file=sys.stderr)
        return 2
    order = list(FLOOR_TARGETS)
    rows.sort(key=lambda r: (order.index(r["encoding"]) if r["encoding"] in order else 99, int(r["channels"]),
                             int(r["repetitions"]), int(r["length"]), r["placement"]))

    print("machine: %s CPUs at %s MHz, run %s" % (context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
                                                  context.get("date", "?")))
    print("%-8s %4s %4s %5s %-9s %13s %7s %16s %15s  %s" % ("encoding", "ch", "rep", "n", "outputs", "kernel/floor",
                                                            "paired", "reference/floor", "reference/kernel",
                                                            "targets"))
    failures = 0
    near_floor = 0
    for row in rows:
        notes = []
        floor_target = FLOOR_TARGETS.get(row["encoding"])
        if floor_target is not None and targeted(row):
            met = judged(row) <= floor_target
            failures += not met
            notes.append("floor <= %.2f %s%s" % (floor_target, "met" if met else "MISSED",
                                                 "" if row["paired"] is not None else " (unpaired)"))
        if row["reference_floor"] >= AT_FLOOR:
            met = row["speedup"] >= SPEEDUP_TARGET
            failures += not met
            notes.append("2x reference %s" % ("met" if met else "MISSED"))
        else:
            near_floor += 1
            notes.append("reference at floor")
        print("%-8s %4s %4s %5s %-9s %13.2f %7s %16.2f %15.2f  %s" % (
            row["encoding"], row["channels"], row["repetitions"], row["length"], row["placement"],
            row["kernel_floor"], "-" if row["paired"] is None else "%.2f" % row["paired"], row["reference_floor"],
            row["speedup"], ", ".join(notes)))

    print()
    for encoding in order:
        for what, pick in (("at 64x512 and 8x4096", lambda r: (r["channels"], r["length"]) in TARGET_SHAPES),
                           ("in the fan-out shapes", lambda r: all(r[k] in v for k, v in FAN_OUT.items()))):
            picked = [r for r in rows if r["encoding"] == encoding and pick(r)]
            if picked:
                worst = max(judged(r) for r in picked)
                unpaired = max(r["kernel_floor"] for r in picked)
                print("%-8s worst kernel/floor %s: %.2f (target %.2f; unpaired %.2f)" % (
                    encoding, what, worst, FLOOR_TARGETS[encoding], unpaired))
    speedups = sorted(r["speedup"] for r in rows)
    print("reference/kernel over all %d configurations: min %.2f, median %.2f, max %.2f" % (
        len(rows), speedups[0], speedups[len(speedups) // 2], speedups[-1]))
    if near_floor:
        print("%d configurations where the reference loop is at the floor (within %.2fx of it)" % (
            near_floor, AT_FLOOR))
    print("all targets met" if failures == 0 else "%d targets missed" % failures)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
