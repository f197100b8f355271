"""Frame sequences for TavikImage's ops: one op over thousands of frames, on a local pool of threads or
as tasks on a Dask cluster.

File names name a sequence as tavik-image's commands do: a run of "#" or of "@" (one character per
digit of padding, so a lone "#" pads nothing), or printf's "%04d" / "%d"; frame -5 at four digits is
"-005", as printf writes it. Frame lists read "1001-1240", "1001-1240x4" (every 4th), "1,5,9-12" and
"-10--1".

    import TavikImage, TavikSequence
    results = TavikSequence.map(TavikImage.LensDistortOp, "plate.####.exr", "undistorted.####.exr",
                                "1001-1240", mode="Undistort",
                                lensModel={"lensModel": "BrownConrady", "k1": 0.1})

    from dask.distributed import Client
    results = TavikSequence.map(..., client=Client("scheduler:8786"))

Each frame's task reads its inputs from the (shared) file system, runs the op (the bindings release
the GIL while it runs) and writes its output, which the writer does atomically: a frame's file is
whole or absent, never partial. A frame whose task fails is run once more, and reported when it fails
again; a frame whose worker dies is run elsewhere by Dask. On a cluster each task runs the library at
its share of its machine's cores: the cores of the worker divided among all worker threads on that
machine (at least one), so that workers side by side do not each run every core.
"""

import concurrent.futures
import math
import os

import Tavik
import TavikImage

__all__ = ["FramePattern", "SequenceError", "parse_frames", "frame_list_text", "map"]

MAX_FRAMES = TavikImage.maxFrameListSize


class SequenceError(ValueError):
    """A pattern, frame list or sequence that cannot be run; the text names the offending value."""


def _library(function, *arguments):
    """What the library's function gives; its refusals as SequenceError, with its text."""
    try:
        return function(*arguments)
    except Tavik.Exception as error:
        raise SequenceError(str(error)) from None


class FramePattern:
    """A file name with at most one frame number field in its last component (TavikImage.FramePattern)."""

    def __init__(self, name):
        self._pattern = _library(TavikImage.FramePattern, name)

    name = property(lambda self: self._pattern.name())
    padding = property(lambda self: self._pattern.padding())
    is_sequence = property(lambda self: self._pattern.isSequence())

    def __repr__(self):
        return "FramePattern(%r)" % self.name

    def __reduce__(self):
        return (FramePattern, (self.name,))

    def file_name(self, frame):
        """The file of `frame`; the name itself when it is no sequence."""
        return self._pattern.fileName(frame)

    def frame_of(self, file_name):
        """The frame whose file `file_name` is, written exactly as file_name writes it; None otherwise."""
        return self._pattern.matches(file_name)

    def frames_on_disk(self):
        """The frames whose files are in the name's directory, ascending."""
        return self._pattern.framesOnDisk()


def parse_frames(text):
    """The frames of a frame list, in the order given, each once. Raises SequenceError."""
    return _library(TavikImage.parseFrameList, text)


def frame_list_text(frames):
    """Frames as "1005, 1007-1009, 1012"; "none" when there are none."""
    return TavikImage.frameListText(list(frames))


def _jsonable(value):
    """A result of the op as JSON-able values: numbers, strings, lists and dicts."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if hasattr(value, "tolist"):
        return _jsonable(value.tolist())
    if isinstance(value, dict) or (hasattr(value, "keys") and hasattr(value, "__getitem__")):
        return {str(k): _jsonable(value[k]) for k in value.keys()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if hasattr(value, "value"):
        return _jsonable(value.value)
    try:
        return [_jsonable(v) for v in value]
    except TypeError:
        return str(value)


def _op_class(op):
    if isinstance(op, str):
        import TavikImage
        try:
            return getattr(TavikImage, op)
        except AttributeError:
            raise SequenceError('TavikImage has no op "%s"' % op) from None
    return op


def _image_parameters(op_class):
    """The names of the op's image parameters and of its image list parameter, in order."""
    instance = op_class()
    images, lists = [], []
    for name in instance.parameters().keys():
        type_name = instance.parameters()[name].typeName()
        if type_name.endswith("ImagePrimitiveParameter"):
            images.append(name)
        elif type_name.endswith("ObjectVectorParameter"):
            lists.append(name)
    return images, lists


def _bind_inputs(op, inputs):
    """{parameter: pattern or [patterns]} from what map was given."""
    if isinstance(inputs, dict):
        return dict(inputs)
    if not callable(getattr(op, "parameters", None)):
        # A plain function takes its inputs as its leading arguments.
        return {"": [inputs] if isinstance(inputs, str) else list(inputs)}
    images, lists = _image_parameters(op)
    if isinstance(inputs, str):
        if images:
            return {images[0]: inputs}
        if lists:
            return {lists[0]: [inputs]}
    else:
        inputs = list(inputs)
        if lists and not (len(images) >= len(inputs) > 1):
            return {lists[0]: inputs}
        if len(inputs) <= len(images):
            return dict(zip(images, inputs))
    raise SequenceError("%s takes no images like %r; give the inputs as {parameter: pattern}"
                        % (getattr(op, "__name__", op), inputs))


def _patterns(value):
    return [FramePattern(v) for v in value] if isinstance(value, (list, tuple)) else FramePattern(value)


def _all_patterns(bound):
    for value in bound.values():
        if isinstance(value, list):
            yield from value
        else:
            yield value


def _run_frame(op, bound, output, frame, parameters):
    """One frame, start to end, in whichever process runs it. Raises what the op or the files raise."""
    import Tavik  # noqa: F401  (the core's classes first)
    import TavikImage

    def read(pattern):
        return TavikImage.ImageReader(pattern.file_name(frame)).read()

    values = {}
    for name, value in bound.items():
        values[name] = [read(p) for p in value] if isinstance(value, list) else read(value)
    if callable(getattr(op, "parameters", None)):
        result = op()(**values, **parameters)
    else:
        result = op(*values.get("", []), **{k: v for k, v in values.items() if k}, **parameters)
    record = {"frame": frame, "status": "ok", "output": None, "result": None}
    if isinstance(result, TavikImage.ImagePrimitive):
        if output is None:
            raise SequenceError("the op made an image for frame %d, and there is no output to write it to" % frame)
        record["output"] = output.file_name(frame)
        TavikImage.ImageWriter(result, record["output"]).write()
    else:
        record["result"] = _jsonable(result)
    return record


def _up_to_date(bound, output, frame):
    return TavikImage.frameUpToDate([p.file_name(frame) for p in _all_patterns(bound)], [output.file_name(frame)])


def map(op, inputs, outputs=None, frames=None, *, client=None, jobs=None, skip_missing=False, resume=False,
        **parameters):
    """Runs `op` once per frame and returns one record per frame, in frame order.

    `op` is an op class of TavikImage (or its name, "LensDistortOp"), made anew for each frame, or a
    plain function of images that returns an image or other values (given by reference to Dask, so it
    must be importable on the workers). `inputs` is a pattern, a list of patterns (an op's image list
    such as HdrMergeOp's "inputImages", or its image parameters in order, as ImageDiffOp's), or a dict
    {parameter: pattern or [patterns]}; a name without a frame field serves every frame alike.
    `outputs` is the pattern the op's images are written to, None for an op that makes no image.
    `frames` is a frame list ("1001-1240x4"), an iterable of frames, or None for the frames of the
    inputs on disk. The other keywords are the op's parameters, the same for every frame.

    With a dask.distributed `client` each frame is a task on its cluster; without one, frames run on
    `jobs` threads (the core count by default). Missing input frames raise SequenceError, listing them,
    before anything runs; with `skip_missing` they are records of status "missing" instead. With
    `resume`, frames whose output exists and is no older than their inputs are records of status
    "skipped" (inputs that do not exist are not counted, as for tavik-image). A frame that fails is run once more; if it fails again its record has status "failed"
    and the error's text under "error". Records hold "frame", "status", "output" (the file written),
    "result" (the op's result as JSON-able values, for an op that makes no image) and "attempts".
    """
    op = _op_class(op)
    bound = _bind_inputs(op, inputs)
    bound = {name: _patterns(value) for name, value in bound.items()}
    output = FramePattern(outputs) if outputs is not None else None
    if output is not None and not output.is_sequence:
        raise SequenceError('the output "%s" needs a frame number field (####, %%04d or @), or every frame '
                            'would overwrite it' % outputs)
    sequences = [p for p in _all_patterns(bound) if p.is_sequence]

    if frames is None:
        if not sequences:
            raise SequenceError("frames are needed: no input names a sequence to take the frames from")
        # Holes at the frames' common step are missing frames, as for tavik-image.
        frame_list = _library(TavikImage.framesOnDisk, [p._pattern for p in sequences])
    elif isinstance(frames, str):
        frame_list = parse_frames(frames)
    else:
        frame_list = list(dict.fromkeys(int(f) for f in frames))

    missing = {}
    for pattern in sequences:
        absent = [f for f in frame_list if not os.path.exists(pattern.file_name(f))]
        if absent:
            missing[pattern.name] = absent
    if missing and not skip_missing:
        raise SequenceError("missing input frames: %s (skip_missing=True runs the others)"
                            % "; ".join("%s %s" % (name, frame_list_text(f)) for name, f in missing.items()))
    incomplete = {f for absent in missing.values() for f in absent}

    records, work = {}, []
    for frame in frame_list:
        base = {"frame": frame, "output": output.file_name(frame) if output else None, "result": None,
                "attempts": 0}
        if frame in incomplete:
            records[frame] = dict(base, status="missing")
        elif resume and output is not None and _up_to_date(bound, output, frame):
            records[frame] = dict(base, status="skipped")
        else:
            work.append(frame)

    if client is not None:
        _run_on_dask(client, op, bound, output, work, parameters, records)
    else:
        _run_locally(jobs or os.cpu_count() or 1, op, bound, output, work, parameters, records)
    return [records[f] for f in sorted(records)]


def _failed(frame, output, error, attempts):
    return {"frame": frame, "status": "failed", "output": output.file_name(frame) if output else None,
            "result": None, "error": "%s: %s" % (type(error).__name__, error), "attempts": attempts}


def _run_locally(jobs, op, bound, output, work, parameters, records):
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        def attempt(frame):
            try:
                return dict(_run_frame(op, bound, output, frame, parameters), attempts=1)
            except Exception:
                try:
                    return dict(_run_frame(op, bound, output, frame, parameters), attempts=2)
                except Exception as error:
                    return _failed(frame, output, error, 2)

        for record in pool.map(attempt, work):
            records[record["frame"]] = record


def _usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _thread_shares(client):
    """{worker address: threads for one of its tasks}: each worker's cores shared among every worker
    thread on its host."""
    workers = client.scheduler_info()["workers"]
    cores = client.run(_usable_cores)
    threads_on_host = {}
    for worker in workers.values():
        threads_on_host[worker["host"]] = threads_on_host.get(worker["host"], 0) + worker["nthreads"]
    return {address: max(1, cores.get(address, 1) // max(1, threads_on_host[worker["host"]]))
            for address, worker in workers.items()}


def _run_frame_on_worker(shares, op, bound, output, frame, parameters):
    """_run_frame on a Dask worker, the library at the worker's share of threads. A worker that joined
    after the shares were made divides its own cores among its own threads."""
    import Tavik
    from distributed import get_worker

    worker = get_worker()
    share = shares.get(worker.address)
    if share is None:
        share = max(1, _usable_cores() // max(1, worker.nthreads))
    # The setting is the worker process's; every task on it sets the same share.
    Tavik.setThreads(share)
    return _run_frame(op, bound, output, frame, parameters)


def _run_on_dask(client, op, bound, output, work, parameters, records):
    from distributed import as_completed

    shares = _thread_shares(client)
    # A task that raises is run once more by Dask; one whose worker dies is run elsewhere.
    futures = {client.submit(_run_frame_on_worker, shares, op, bound, output, frame, parameters, retries=1,
                             pure=False): frame
               for frame in work}
    for future in as_completed(futures):
        frame = futures[future]
        try:
            records[frame] = dict(future.result(), attempts=None)
        except Exception as error:
            records[frame] = _failed(frame, output, error, 2)
        future.release()
