# TavikSequence: the patterns and frame lists of tavik-image, and ops over sequences on a local pool
# and on a Dask cluster of worker processes on this machine (loopback only).
import os
import pickle
import signal
import threading
import time

import numpy as np
import pytest

import Tavik  # noqa: F401
import TavikImage
import TavikSequence
from TavikSequence import FramePattern, SequenceError, parse_frames
from conftest import box

FRAMES = 12
LENS = {"mode": "Undistort", "lensModel": {"lensModel": "BrownConrady", "k1": 0.2, "k2": -0.05}}


@pytest.mark.parametrize("pattern, frame, name", [
    ("plate.####.exr", 7, "plate.0007.exr"),
    ("plate.####.exr", -5, "plate.-005.exr"),
    ("plate.####.exr", 123456, "plate.123456.exr"),
    ("plate.%04d.exr", 7, "plate.0007.exr"),
    ("plate.%d.exr", -7, "plate.-7.exr"),
    ("plate.@@@.exr", 7, "plate.007.exr"),
    ("plate.#.exr", 1001, "plate.1001.exr"),
    ("50%.##.exr", 3, "50%.03.exr"),
])
def test_patterns_name_frames_as_tavik_image_does(pattern, frame, name):
    p = FramePattern(pattern)
    assert p.file_name(frame) == name and p.frame_of(name) == frame
    assert p.frame_of(name.replace(".", ".0", 1)) is None


@pytest.mark.parametrize("pattern, message", [
    ("a.#.%04d.exr", '"a.#.%04d.exr" has more than one frame number field'),
    ("shot.##/a.exr", '"shot.##/a.exr" has its frame number field in a directory; only the file\'s own name may '
                      'have one'),
    ("a.%012d.exr", '"a.%012d.exr" pads frame numbers to 12 digits; 10 is the most'),
    ("a.%4d.exr", '"a.%4d.exr" pads frame numbers with blanks; %04d pads them with zeros'),
    ("a.%0d.exr", '"a.%0d.exr" has a frame number field of no digits (%0d)'),
])
def test_bad_patterns(pattern, message):
    with pytest.raises(SequenceError) as error:
        FramePattern(pattern)
    assert str(error.value) == message


@pytest.mark.parametrize("text, frames", [
    ("1001-1004", [1001, 1002, 1003, 1004]),
    ("1001-1010x4", [1001, 1005, 1009]),
    ("1,5,9-12", [1, 5, 9, 10, 11, 12]),
    ("-3-1", [-3, -2, -1, 0, 1]),
    ("-10--1x4", [-10, -6, -2]),
    (" 3 , 1,3", [3, 1]),
])
def test_frame_lists(text, frames):
    assert parse_frames(text) == frames


@pytest.mark.parametrize("text, message", [
    ("", 'frame list "": names no frame'),
    ("1,,2", 'frame list "1,,2": has an empty item'),
    ("1-b", 'frame list "1-b": "b" is not a frame number'),
    ("9-1", 'frame list "9-1": the range 9-1 runs backwards'),
    ("1-9x0", 'frame list "1-9x0": the step 0 of 1-9x0 is below 1'),
    ("5x2", 'frame list "5x2": "5x2" has a step but is no range'),
    ("2147483648", 'frame list "2147483648": "2147483648" is beyond the frames there can be'),
    ("0-20000000", 'frame list "0-20000000": names more than 10000000 frames'),
])
def test_bad_frame_lists(text, message):
    with pytest.raises(SequenceError) as error:
        parse_frames(text)
    assert str(error.value) == message


def frame_image(frame, scale=1.0, size=48):
    window = box(0, 0, size - 1, size - 1)
    img = TavikImage.ImagePrimitive(window, window)
    rng = np.random.default_rng(frame)
    for c in "RGBA":
        img.createChannel(c)[...] = (scale * rng.random((size, size))).astype(np.float32)
    return img


def write(img, path):
    TavikImage.ImageWriter(img, path).write()


def read(path):
    return TavikImage.ImageReader(path).read()


def assert_same_pixels(a, b):
    a, b = read(a), read(b)
    assert a.dataWindow == b.dataWindow and sorted(a.channels.keys()) == sorted(b.channels.keys())
    for c in a.channels.keys():
        np.testing.assert_array_equal(a.channels[c], b.channels[c])


@pytest.fixture
def plates(scratch):
    """Three bracketed sequences of FRAMES frames, and a folder for outputs."""
    os.makedirs(os.path.join(scratch, "out"))
    for frame in range(1, FRAMES + 1):
        for stem, scale in (("plate", 1.0), ("over", 4.0), ("far", 16.0)):
            write(frame_image(frame, scale), os.path.join(scratch, "%s.%04d.exr" % (stem, frame)))
    return scratch


def run_all(plates, folder, **keywords):
    """lens, clamp and hdrmerge over the sequences into `folder`; the records of each."""
    p = lambda stem: os.path.join(plates, stem + ".####.exr")  # noqa: E731
    o = lambda stem: os.path.join(plates, folder, stem + ".%04d.exr")  # noqa: E731
    os.makedirs(os.path.join(plates, folder), exist_ok=True)
    return {
        "lens": TavikSequence.map(TavikImage.LensDistortOp, p("plate"), o("lens"), None, **LENS, **keywords),
        "clamp": TavikSequence.map("ClampOp", p("plate"), o("clamp"), "1-12", min=0.1, max=0.8, **keywords),
        "hdrmerge": TavikSequence.map(TavikImage.HdrMergeOp, [p("plate"), p("over"), p("far")], o("hdr"),
                                      range(1, FRAMES + 1), exposureStep=2.0, **keywords),
    }


def test_local_runs_equal_the_op_on_each_frame(plates):
    results = run_all(plates, "out", jobs=3)
    for name, records in results.items():
        assert [r["frame"] for r in records] == list(range(1, FRAMES + 1))
        assert all(r["status"] == "ok" and r["attempts"] == 1 for r in records), records
    for frame in range(1, FRAMES + 1):
        plate = read(os.path.join(plates, "plate.%04d.exr" % frame))
        expected = {
            "lens": TavikImage.LensDistortOp()(input=plate, **LENS),
            "clamp": TavikImage.ClampOp()(input=plate, min=0.1, max=0.8),
            "hdrmerge": TavikImage.HdrMergeOp()(
                inputImages=[read(os.path.join(plates, "%s.%04d.exr" % (s, frame))) for s in ("plate", "over", "far")],
                exposureStep=2.0),
        }
        for name, img in expected.items():
            path = os.path.join(plates, "single-%s.exr" % name)
            write(img, path)
            assert_same_pixels(results[name][frame - 1]["output"], path)


def test_missing_frames_are_listed_before_anything_runs(plates):
    os.remove(os.path.join(plates, "over.0005.exr"))
    os.remove(os.path.join(plates, "over.0006.exr"))
    inputs = [os.path.join(plates, s + ".####.exr") for s in ("plate", "over")]
    output = os.path.join(plates, "out", "hdr.####.exr")
    with pytest.raises(SequenceError) as error:
        TavikSequence.map(TavikImage.HdrMergeOp, inputs, output)
    assert str(error.value) == "missing input frames: %s 5-6 (skip_missing=True runs the others)" % inputs[1]
    assert os.listdir(os.path.join(plates, "out")) == []
    records = TavikSequence.map(TavikImage.HdrMergeOp, inputs, output, skip_missing=True)
    assert [r["status"] for r in records] == ["ok"] * 4 + ["missing"] * 2 + ["ok"] * 6
    # Resumed, only the frames without an output run.
    os.remove(records[0]["output"])
    again = TavikSequence.map(TavikImage.HdrMergeOp, inputs, output, skip_missing=True, resume=True)
    assert [r["status"] for r in again] == ["ok"] + ["skipped"] * 3 + ["missing"] * 2 + ["skipped"] * 6


def test_resume_counts_only_the_inputs_that_exist(plates):
    # As for tavik-image --resume: an input gone since the outputs were made leaves them up to date.
    exposure = os.path.join(plates, "single.exr")
    write(frame_image(99), exposure)
    inputs = [os.path.join(plates, "plate.####.exr"), exposure]
    output = os.path.join(plates, "out", "hdr.####.exr")
    first = TavikSequence.map(TavikImage.HdrMergeOp, inputs, output, "1-3")
    assert [r["status"] for r in first] == ["ok"] * 3
    os.remove(exposure)
    again = TavikSequence.map(TavikImage.HdrMergeOp, inputs, output, "1-3", resume=True)
    assert [r["status"] for r in again] == ["skipped"] * 3
    # An input newer than its frame's output makes that frame run again (and fail, its exposure gone).
    stamp = os.stat(first[1]["output"]).st_mtime_ns + 10 ** 9
    os.utime(os.path.join(plates, "plate.0002.exr"), ns=(stamp, stamp))
    assert [r["status"] for r in TavikSequence.map(TavikImage.HdrMergeOp, inputs, output, "1-3", resume=True)] \
        == ["skipped", "failed", "skipped"]


def test_the_librarys_sequences_are_bound():
    pattern = TavikImage.FramePattern("shot/plate.%04d.exr")
    assert (pattern.name(), pattern.isSequence(), pattern.padding()) == ("shot/plate.%04d.exr", True, 4)
    assert pattern.fileName(-5) == "shot/plate.-005.exr" and pattern.matches("shot/plate.0012.exr") == 12
    assert pattern.matches("shot/plate.12.exr") is None
    assert pickle.loads(pickle.dumps(pattern)).fileName(3) == "shot/plate.0003.exr"
    assert pickle.loads(pickle.dumps(FramePattern("a.#.exr"))).file_name(3) == "a.3.exr"
    assert TavikImage.parseFrameList("1-9x4,2") == [1, 5, 9, 2] and TavikImage.frameListText([3, 1, 2]) == "1-3"
    with pytest.raises(Tavik.InvalidArgumentException, match='^frame list "9-1": the range 9-1 runs backwards$'):
        TavikImage.parseFrameList("9-1")
    assert TavikSequence.MAX_FRAMES == TavikImage.maxFrameListSize == 10000000


def test_a_failing_frame_is_tried_twice_and_reported(plates):
    with open(os.path.join(plates, "plate.0004.exr"), "w") as f:
        f.write("not an image")
    records = TavikSequence.map("ClampOp", os.path.join(plates, "plate.####.exr"),
                                os.path.join(plates, "out", "c.####.exr"), jobs=2)
    failed = [r for r in records if r["status"] != "ok"]
    assert [(r["frame"], r["status"], r["attempts"]) for r in failed] == [(4, "failed", 2)]
    assert "plate.0004.exr" in failed[0]["error"]
    assert len(os.listdir(os.path.join(plates, "out"))) == FRAMES - 1


def test_sampler_results_come_back_as_json(plates):
    records = TavikSequence.map(TavikImage.MedianCutSampler, os.path.join(plates, "plate.####.exr"), None, "2-3",
                                channelName="R", subdivisionDepth=2, projection="rectilinear")
    assert [r["frame"] for r in records] == [2, 3]
    for record in records:
        expected = TavikImage.MedianCutSampler()(image=read(os.path.join(plates, "plate.%04d.exr" % record["frame"])),
                                                 channelName="R", subdivisionDepth=2, projection="rectilinear")
        assert record["result"]["areas"] == expected["areas"].tolist()
        assert len(record["result"]["centroids"]) == 4


@pytest.fixture
def cluster():
    distributed = pytest.importorskip("distributed")
    # Two worker processes on loopback, no dashboard: nothing listens beyond this machine.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, protocol="tcp") as local, \
            distributed.Client(local) as client:
        yield client


def test_dask_runs_equal_the_local_runs(plates, cluster):
    local = run_all(plates, "local")
    remote = run_all(plates, "dask", client=cluster)
    for name in local:
        assert [r["status"] for r in remote[name]] == ["ok"] * FRAMES, remote[name]
        for a, b in zip(local[name], remote[name]):
            assert a["frame"] == b["frame"]
            assert_same_pixels(a["output"], b["output"])
    # A frame that fails on the cluster too is reported, with the others done.
    with open(os.path.join(plates, "plate.0004.exr"), "w") as f:
        f.write("not an image")
    records = TavikSequence.map("ClampOp", os.path.join(plates, "plate.####.exr"),
                                os.path.join(plates, "dask", "broken.####.exr"), client=cluster)
    assert [(r["frame"], r["status"]) for r in records if r["status"] != "ok"] == [(4, "failed")]
    assert "plate.0004.exr" in records[3]["error"] and len(records) == FRAMES


def test_a_killed_worker_loses_no_frame(plates, cluster):
    for frame in range(1, FRAMES + 1):
        write(frame_image(frame, size=640), os.path.join(plates, "big.%04d.exr" % frame))
    output = os.path.join(plates, "out", "lens.####.exr")
    records = []
    run = threading.Thread(target=lambda: records.extend(
        TavikSequence.map(TavikImage.LensDistortOp, os.path.join(plates, "big.####.exr"), output, **LENS,
                          client=cluster)))
    run.start()
    pids = cluster.run(os.getpid)
    deadline = time.monotonic() + 120
    killed = None
    while killed is None and time.monotonic() < deadline:
        busy = [address for address, tasks in cluster.processing().items() if tasks]
        if busy and busy[0] in pids:
            killed = pids[busy[0]]
            done = len(os.listdir(os.path.join(plates, "out")))
            os.kill(killed, signal.SIGKILL)
        time.sleep(0.01)
    run.join(300)
    assert killed is not None and done < FRAMES
    assert [r["status"] for r in records] == ["ok"] * FRAMES, records
    for record in records[:: FRAMES - 1]:
        reference = os.path.join(plates, "reference.exr")
        write(TavikImage.LensDistortOp()(input=read(os.path.join(plates, "big.%04d.exr" % record["frame"])), **LENS),
              reference)
        assert_same_pixels(record["output"], reference)


class FakeClient:
    """What _thread_shares asks of a Dask client: the scheduler's workers and each worker's cores."""

    def __init__(self, workers, cores):
        self.workers, self.cores = workers, cores

    def scheduler_info(self):
        return {"workers": self.workers}

    def run(self, function):
        assert function is TavikSequence._usable_cores
        return self.cores


@pytest.mark.parametrize("workers, cores, shares", [
    # Four one-thread workers on an 8-core machine: two threads each, not eight.
    ({"a": {"host": "h", "nthreads": 1}, "b": {"host": "h", "nthreads": 1},
      "c": {"host": "h", "nthreads": 1}, "d": {"host": "h", "nthreads": 1}},
     {"a": 8, "b": 8, "c": 8, "d": 8}, {"a": 2, "b": 2, "c": 2, "d": 2}),
    # Threads of one worker count too; machines are shared apart.
    ({"a": {"host": "h", "nthreads": 3}, "b": {"host": "g", "nthreads": 2}},
     {"a": 12, "b": 16}, {"a": 4, "b": 8}),
    # More worker threads than cores: one thread each, never none.
    ({"a": {"host": "h", "nthreads": 8}, "b": {"host": "h", "nthreads": 8}},
     {"a": 4, "b": 4}, {"a": 1, "b": 1}),
])
def test_dask_tasks_run_at_their_share_of_the_cores(workers, cores, shares):
    assert TavikSequence._thread_shares(FakeClient(workers, cores)) == shares


def threads_of_the_task(image):
    """A plain function op: the thread count the library runs at inside the task."""
    return Tavik.threads()


def test_dask_tasks_set_their_share_of_the_threads(plates, cluster):
    records = TavikSequence.map(threads_of_the_task, os.path.join(plates, "plate.####.exr"), None, "1-4",
                                client=cluster)
    # The fixture's two one-thread workers share this machine's cores.
    expected = max(1, len(os.sched_getaffinity(0)) // 2)
    assert [(r["status"], r["result"]) for r in records] == [("ok", expected)] * 4, records
