#!/usr/bin/env python3
"""Prints a benchmark run as a table: per group, the throughput of each implementation and the
ratio of the group's first implementation (ours) to each of the others (its peers)."""
import json
import sys


def main(path):
    with open(path) as f:
        run = json.load(f)
    groups = {}
    order = []
    for b in run.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        name = b["name"].split("/real_time")[0]
        group, _, impl = name.partition("/")
        seconds = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        rate = b.get("bytes_per_second")
        if group not in groups:
            groups[group] = []
            order.append(group)
        groups[group].append((impl, seconds, rate))
    for group in order:
        entries = groups[group]
        ours = entries[0]
        print(f"  {group}")
        for impl, seconds, rate in entries:
            tp = f"{rate / 1e9:8.2f} GB/s" if rate else " " * 13
            line = f"    {impl:<28} {seconds * 1e3:10.3f} ms  {tp}"
            if impl != ours[0]:
                line += f"   ours / this = {seconds / ours[1]:6.2f} x speed"
            print(line)


if __name__ == "__main__":
    for p in sys.argv[1:]:
        main(p)
