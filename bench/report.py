#!/usr/bin/env python3
"""Prints a benchmark run as a table: per group, the time and throughput of each implementation and
how many times faster the group's first implementation (ours) is than each of the others (its peers).

Throughput is what each benchmark declares per iteration, divided by the wall-clock time of one
iteration: bytes (GB/s, 1e9 bytes) for ops over channel data, where every benchmark of a group
declares the same bytes (the size of the data, not the memory traffic), or items (M/s, 1e6 items,
such as pixels). With --benchmark_repetitions the median of the repetitions is used."""
import json
import re
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(path):
    with open(path) as f:
        run = json.load(f)
    rows = run.get("benchmarks", [])
    # With repetitions, keep the medians; otherwise every row is one run.
    medians = [b for b in rows if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"]
    if medians:
        rows = medians
    else:
        rows = [b for b in rows if b.get("run_type") != "aggregate"]
    groups = {}
    for b in rows:
        name = b.get("run_name", b["name"])
        # Settings of a row that Google Benchmark appends to its name (a minimum or warm-up time,
        # real time) are not part of what it measures.
        name = re.sub(r"/(min_time|min_warmup_time):[^/]*", "", name.split("/real_time")[0])
        group, _, impl = name.partition("/")
        if b.get("error_occurred"):
            entry = (impl, None, None, "error: " + b.get("error_message", "?"))
        else:
            seconds = b["real_time"] * UNITS[b["time_unit"]]
            if b.get("bytes_per_second"):
                rate = f"{b['bytes_per_second'] / 1e9:8.2f} GB/s"
            elif b.get("items_per_second"):
                rate = f"{b['items_per_second'] / 1e6:8.1f} M/s "
            else:
                rate = ""
            entry = (impl, seconds, rate, "")
        groups.setdefault(group, []).append(entry)
    return groups


def duration(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:9.3f} {unit:<2}"
    return f"{seconds / 1e-9:9.1f} ns"


def main(paths):
    print("  (time of one run; throughput: data bytes or items per second; "
          "'x as fast' = peer's time / our time)")
    for path in paths:
        groups = load(path)
        width = max([len(impl) for entries in groups.values() for impl, *_ in entries] + [10])
        for group, entries in groups.items():
            ours = entries[0]
            print(f"  {group}")
            for impl, seconds, rate, error in entries:
                if seconds is None:
                    print(f"    {impl:<{width}}  {error}")
                    continue
                line = f"    {impl:<{width}}  {duration(seconds)}  {rate:>13}"
                if impl != ours[0] and ours[1]:
                    line += f"   ours is {seconds / ours[1]:8.2f} x as fast"
                print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
