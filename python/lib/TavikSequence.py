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
import re

__all__ = ["FramePattern", "SequenceError", "parse_frames", "frame_list_text", "map"]

MAX_PADDING = 10
MAX_FRAMES = 10000000
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1


class SequenceError(ValueError):
    """A pattern, frame list or sequence that cannot be run; the text names the offending value."""


_FIELD = re.compile(r"#+|@+|%(\d*)d")
_FRAME = re.compile(r"-?[0-9]+\Z")


class FramePattern:
    """A file name with at most one frame number field in its last component."""

    def __init__(self, name):
        self.name = name
        self.padding = 1
        self.prefix = self.suffix = ""
        self.is_sequence = False
        name_start = name.rfind("/") + 1
        for match in _FIELD.finditer(name):
            text = match.group(0)
            if text.startswith("%"):
                width = match.group(1)
                if not width:
                    padding = 1
                elif not width.startswith("0"):
                    raise SequenceError('"%s" pads frame numbers with blanks; %%0%sd pads them with zeros'
                                        % (name, width))
                else:
                    padding = int(width)
                    if padding == 0:
                        raise SequenceError('"%s" has a frame number field of no digits (%%0d)' % name)
            else:
                padding = len(text)
            if self.is_sequence:
                raise SequenceError('"%s" has more than one frame number field' % name)
            if match.start() < name_start:
                raise SequenceError('"%s" has its frame number field in a directory; only the file\'s own '
                                    'name may have one' % name)
            if padding > MAX_PADDING:
                raise SequenceError('"%s" pads frame numbers to %d digits; %d is the most'
                                    % (name, padding, MAX_PADDING))
            self.is_sequence = True
            self.padding = padding
            self.prefix, self.suffix = name[:match.start()], name[match.end():]

    def __repr__(self):
        return "FramePattern(%r)" % self.name

    def __reduce__(self):
        return (FramePattern, (self.name,))

    def file_name(self, frame):
        """The file of `frame`; the name itself when it is no sequence."""
        if not self.is_sequence:
            return self.name
        return "%s%0*d%s" % (self.prefix, self.padding, frame, self.suffix)

    def frame_of(self, file_name):
        """The frame whose file `file_name` is, written exactly as file_name writes it; None otherwise."""
        if (not self.is_sequence or len(file_name) <= len(self.prefix) + len(self.suffix)
                or not file_name.startswith(self.prefix) or not file_name.endswith(self.suffix)):
            return None
        number = file_name[len(self.prefix):len(file_name) - len(self.suffix)]
        if not _FRAME.match(number):
            return None
        frame = int(number)
        if not _INT_MIN <= frame <= _INT_MAX or "%0*d" % (self.padding, frame) != number:
            return None
        return frame

    def frames_on_disk(self):
        """The frames whose files are in the name's directory, ascending."""
        if not self.is_sequence:
            return []
        slash = self.prefix.rfind("/")
        directory = self.prefix[:slash] or "/" if slash >= 0 else "."
        leading = self.prefix[:slash + 1]
        try:
            entries = list(os.scandir(directory))
        except OSError:
            return []
        frames = []
        for entry in entries:
            frame = self.frame_of(leading + entry.name)
            if frame is not None and not entry.is_dir():
                frames.append(frame)
        return sorted(frames)


def _frame_number(text, whole):
    if not _FRAME.match(text):
        raise SequenceError('frame list "%s": "%s" is not a frame number' % (whole, text))
    frame = int(text)
    if not _INT_MIN <= frame <= _INT_MAX:
        raise SequenceError('frame list "%s": "%s" is beyond the frames there can be' % (whole, text))
    return frame


def parse_frames(text):
    """The frames of a frame list, in the order given, each once. Raises SequenceError."""
    frames, seen = [], set()
    if not text.strip(" \t"):
        raise SequenceError('frame list "%s": names no frame' % text)
    for item in text.split(","):
        item = item.strip(" \t")
        if not item:
            raise SequenceError('frame list "%s": has an empty item' % text)
        dash = next((i for i in range(1, len(item)) if item[i] == "-" and item[i - 1].isdigit()), None)
        if dash is None:
            if "x" in item:
                raise SequenceError('frame list "%s": "%s" has a step but is no range' % (text, item))
            new = [_frame_number(item, text)]
        else:
            first = _frame_number(item[:dash], text)
            rest, step = item[dash + 1:], 1
            if "x" in rest:
                rest, step_text = rest.split("x", 1)
                if not _FRAME.match(step_text):
                    raise SequenceError('frame list "%s": "%s" is not a step' % (text, step_text))
                step = int(step_text)
                if step < 1:
                    raise SequenceError('frame list "%s": the step %s of %s is below 1' % (text, step_text, item))
            last = _frame_number(rest, text)
            if last < first:
                raise SequenceError('frame list "%s": the range %s runs backwards' % (text, item))
            if (last - first) // step + 1 > MAX_FRAMES - len(frames):
                raise SequenceError('frame list "%s": names more than %d frames' % (text, MAX_FRAMES))
            new = range(first, last + 1, step)
        for frame in new:
            if frame not in seen:
                seen.add(frame)
                frames.append(frame)
    return frames


def frame_list_text(frames):
    """Frames as "1005, 1007-1009, 1012"; "none" when there are none."""
    frames = sorted(set(frames))
    if not frames:
        return "none"
    parts, i = [], 0
    while i < len(frames):
        j = i
        while j + 1 < len(frames) and frames[j + 1] == frames[j] + 1:
            j += 1
        parts.append(str(frames[i]) if i == j else "%d-%d" % (frames[i], frames[j]))
        i = j + 1
    return ", ".join(parts)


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
    try:
        written = os.stat(output.file_name(frame)).st_mtime_ns
        return all(os.stat(p.file_name(frame)).st_mtime_ns <= written for p in _all_patterns(bound))
    except OSError:
        return False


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
    "skipped". A frame that fails is run once more; if it fails again its record has status "failed"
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
        found = set()
        for pattern in sequences:
            on_disk = pattern.frames_on_disk()
            if not on_disk:
                raise SequenceError('no frames of "%s" on disk' % pattern.name)
            found.update(on_disk)
        found = sorted(found)
        # Holes at the frames' common step are missing frames, as for tavik-image.
        step = 0
        for a, b in zip(found, found[1:]):
            step = math.gcd(step, b - a)
        frame_list = list(range(found[0], found[-1] + 1, step)) if step else found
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
