#!/usr/bin/env python3
"""Whole commands as a user runs them, each beside its peer in the same run:

    tavik-image lens of one 4096 x 2048 RGBA float EXR at --threads N (8 by default, at most the cores)
    against itself at --threads 1: the time of the whole process, reading, undistorting and writing;
    tavik-image convert of a 4096 x 4096 RGBA float EXR to EXR and to 16-bit TIFF against oiiotool
    doing the same: the peak resident memory of the process (and its time).

Whole processes are measured, which Google Benchmark does not fit; times are the best of --runs runs,
memory the largest peak. Run it on a release build (scripts/bench builds one in build-bench/):

    python3 bench/commands.py --build build-bench [--runs 3] [--threads 8]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run(command):
    """(seconds, peak resident bytes) of one process."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(command))
    return seconds, usage.ru_maxrss * 1024


def best(runs, command):
    results = [run(command) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    tool = os.path.join(args.build, "tools", "tavik-image")
    oiiotool = shutil.which("oiiotool")
    if not os.path.exists(tool) or not oiiotool:
        sys.exit("needs %s and oiiotool" % tool)
    cores = len(os.sched_getaffinity(0))
    threads = min(args.threads, cores)

    work = tempfile.mkdtemp(prefix="tavik-commands-")
    try:
        wide = os.path.join(work, "wide.exr")
        square = os.path.join(work, "square.exr")
        for path, size in ((wide, "4096x2048"), (square, "4096x4096")):
            subprocess.run([oiiotool, "--pattern", "noise", size, "4", "-d", "float", "-o", path], check=True)
        print("cores %d, load %s" % (cores, " ".join("%.1f" % v for v in os.getloadavg())))

        lens = ["lens", wide, os.path.join(work, "lens.exr"), "--model", "BrownConrady", "--param", "k1=-0.12",
                "--param", "k2=0.02", "--param", "aspect=2"]
        one, _ = best(args.runs, [tool, "--threads", "1"] + lens)
        many, _ = best(args.runs, [tool, "--threads", str(threads)] + lens)
        print("tavik-image lens 4096x2048 RGBA float: --threads %d %.3f s, --threads 1 %.3f s: %.2f x faster"
              % (threads, many, one, one / many))

        for name, ours, peer in (
                ("EXR to EXR", [tool, "convert", square, os.path.join(work, "ours.exr")],
                 [oiiotool, square, "-o", os.path.join(work, "peer.exr")]),
                ("EXR to 16-bit TIFF", [tool, "convert", square, os.path.join(work, "ours.tif"), "--data-type",
                                        "uint16"],
                 [oiiotool, square, "-d", "uint16", "-o", os.path.join(work, "peer.tif")])):
            ours_time, ours_peak = best(args.runs, ours)
            peer_time, peer_peak = best(args.runs, peer)
            print("convert %s 4096x4096 RGBA float: peak %.0f MB, oiiotool %.0f MB: %.2f x its memory "
                  "(%.2f s, oiiotool %.2f s)" % (name, ours_peak / 1e6, peer_peak / 1e6, ours_peak / peer_peak,
                                                ours_time, peer_time))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
