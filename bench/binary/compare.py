#!/usr/bin/env python3
"""Runs orvane_binary_bench several times and prints, for each stanza operation, its time next to
protobuf's and the ratio protobuf/ours (above 1: ours is faster).

Each run measures both sides of every pair within about a second, and the ratio is taken per run
before the median over runs, so that a machine whose speed drifts (a shared virtual machine)
still gives a steady ratio.

The build pairs allocate a whole tree per iteration, and their speed depends on the heap the
earlier benchmarks of the process left behind (protobuf's device list is about a third faster in a
fresh process). Each side of those pairs is therefore timed alone, in a fresh process of its own,
the two sides one right after the other and in alternating order from run to run.

  bench/binary/compare.py build/bench/binary/orvane_binary_bench [RUNS]
"""
import json
import statistics
import subprocess
import sys

SHARED = [
    ("GroupMessage_Encode", "GroupMessage_ProtoSerialize"),
    ("GroupMessage_Decode", "GroupMessage_ProtoParse"),
    ("DeviceList_Encode", "DeviceList_ProtoSerialize"),
    ("DeviceList_Decode", "DeviceList_ProtoParse"),
]
ALONE = [
    ("GroupMessage_BuildAndEncode", "GroupMessage_ProtoBuildAndSerialize"),
    ("DeviceList_BuildAndEncode", "DeviceList_ProtoBuildAndSerialize"),
]
PAIRS = SHARED + ALONE


def cpu_times(bench, pattern, min_time):
    """The CPU time per iteration of each benchmark matching pattern, one list per name."""
    out = subprocess.run(
        [bench, "--benchmark_format=json", f"--benchmark_min_time={min_time}",
         "--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true",
         f"--benchmark_filter={pattern}"],
        capture_output=True, text=True, check=True).stdout
    cpu = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            cpu.setdefault(b["run_name"].removeprefix("BM_"), []).append(b["cpu_time"])
    return cpu


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    ratios = {p: [] for p in PAIRS}
    times = {p: [] for p in PAIRS}
    for run in range(runs):
        names = [name for pair in SHARED for name in pair]
        cpu = cpu_times(bench, "^BM_(" + "|".join(names) + ")$", 0.1)
        for pair in ALONE:
            for name in pair if run % 2 == 0 else reversed(pair):
                cpu.update(cpu_times(bench, f"^BM_{name}$", 0.1))
        for ours, proto in PAIRS:
            a, b = statistics.median(cpu[ours]), statistics.median(cpu[proto])
            ratios[(ours, proto)].append(b / a)
            times[(ours, proto)].append((a, b))
    for pair in PAIRS:
        r = sorted(ratios[pair])
        a = statistics.median(t[0] for t in times[pair]) / 1000
        b = statistics.median(t[1] for t in times[pair]) / 1000
        print(f"{pair[0]:28s} ours {a:8.2f} us  protobuf {b:8.2f} us  "
              f"ratio {statistics.median(r):.2f} (runs {r[0]:.2f}-{r[-1]:.2f})")


if __name__ == "__main__":
    main()
