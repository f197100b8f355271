#!/usr/bin/env python3
"""Frame sequences end to end: 64 frames of 2048 x 1080 RGBA float EXR through lens undistortion.

    tavik-image lens --jobs <cores> against --jobs 1 (one thread per frame), beside cp of the same
    files (what the disk allows); TavikSequence.map on a Dask LocalCluster of 4 workers against 1.

Whole processes and whole runs are timed, which Google Benchmark does not fit; each figure is the
best of --runs runs. Run it on a release build (scripts/bench builds one in build-bench/):

    PYTHONPATH=build-bench/python python3 bench/sequence.py --build build-bench [--frames 64] [--runs 3]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np


def best(runs, work, prepare=None):
    times = []
    for _ in range(runs):
        if prepare:
            prepare()
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times), max(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--width", type=int, default=2048)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--dir", default=None, help="where the frames go (default: a temporary folder)")
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--jobs", type=int, nargs="*", default=None,
                        help="--jobs values to time beside 1 (default: the core count)")
    args = parser.parse_args()

    import Tavik  # noqa: F401
    import TavikImage
    import TavikSequence

    tool = os.path.join(args.build, "tools", "tavik-image")
    cores = len(os.sched_getaffinity(0))
    work = args.dir or tempfile.mkdtemp(prefix="tavik-sequence-bench-")
    os.makedirs(os.path.join(work, "in"), exist_ok=True)
    window = TavikImage.ImagePrimitive(((0, 0), (args.width - 1, args.height - 1)),
                                       ((0, 0), (args.width - 1, args.height - 1))).dataWindow
    rng = np.random.default_rng(1)
    for frame in range(1, args.frames + 1):
        path = os.path.join(work, "in", "plate.%04d.exr" % frame)
        if os.path.exists(path):
            continue
        img = TavikImage.ImagePrimitive(window, window)
        for c in "RGBA":
            img.createChannel(c)[...] = rng.random((args.height, args.width), dtype=np.float32)
        writer = TavikImage.ImageWriter(img, path)
        writer.parameters()["formatSettings"]["openexr"]["dataType"].setValue("float")
        writer.write()
    size = sum(os.path.getsize(os.path.join(work, "in", f)) for f in os.listdir(os.path.join(work, "in")))
    frames = "1-%d" % args.frames
    out = os.path.join(work, "out")

    def clean():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    def lens(jobs, threads=None):
        command = [tool]
        if threads is not None:
            command += ["--threads", str(threads)]
        command += ["lens", os.path.join(work, "in", "plate.####.exr"), os.path.join(out, "undist.####.exr"),
                    "--model", "BrownConrady", "--param", "k1=0.1", "--frames", frames, "--jobs", str(jobs)]
        subprocess.run(command, check=True)

    def copy():
        subprocess.run(["cp"] + [os.path.join(work, "in", f) for f in sorted(os.listdir(os.path.join(work, "in")))]
                       + [out], check=True)

    has_threads = "--threads" in subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
    print("cores %d, load %s, %d frames of %d x %d RGBA float (%.0f MB)"
          % (cores, " ".join("%.1f" % v for v in os.getloadavg()), args.frames, args.width, args.height, size / 1e6))
    figures = {}
    figures["cp"] = best(args.runs, copy, clean)
    figures["jobs 1"] = best(args.runs, lambda: lens(1, 1 if has_threads else None), clean)
    for jobs in args.jobs or [cores]:
        figures["jobs %d" % jobs] = best(args.runs, lambda: lens(jobs, 1 if has_threads else None), clean)
    for name, (low, high) in figures.items():
        print("  %-10s %7.2f s (to %.2f s)  %6.0f MB/s" % (name, low, high, size / low / 1e6))
    for jobs in args.jobs or [cores]:
        ratio = figures["jobs 1"][0] / figures["jobs %d" % jobs][0]
        print("  --jobs %d is %.1f x --jobs 1 (%.2f x the jobs); cp is %.1f x as fast"
              % (jobs, ratio, ratio / jobs, figures["jobs %d" % jobs][0] / figures["cp"][0]))
    print("  load after: %s" % " ".join("%.1f" % v for v in os.getloadavg()))

    if args.no_dask:
        return
    import distributed
    lens_parameters = {"mode": "Undistort", "lensModel": {"lensModel": "BrownConrady", "k1": 0.1}}
    dask_figures = {}
    for workers in (1, 4):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            def run():
                records = TavikSequence.map(TavikImage.LensDistortOp, os.path.join(work, "in", "plate.####.exr"),
                                            os.path.join(out, "undist.####.exr"), frames, client=client,
                                            **lens_parameters)
                assert all(r["status"] == "ok" for r in records), records
            dask_figures[workers] = best(args.runs, run, clean)
            print("  dask %d worker%s %7.2f s (to %.2f s)" % (workers, "" if workers == 1 else "s",
                                                             *dask_figures[workers]))
    print("  dask 4 workers are %.1f x 1 worker; load after: %s"
          % (dask_figures[1][0] / dask_figures[4][0], " ".join("%.1f" % v for v in os.getloadavg())))
    if not args.dir:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
