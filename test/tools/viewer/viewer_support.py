"""What the browser tests of tavik-image view share: starting the viewer and renderers as real
processes, and a headless Chromium (Debian's chromium and chromium-driver) driven through Selenium."""

import contextlib
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def binary_dir():
    return os.environ["TAVIK_BINARY_DIR"]


def tool():
    return os.path.join(binary_dir(), "tools", "tavik-image")


class Viewer:
    """A running `tavik-image view`, with the URL and display port it printed."""

    def __init__(self, *args, env=None, preexec_fn=None):
        self.process = subprocess.Popen([tool(), "view", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env, preexec_fn=preexec_fn)
        self.url = None
        self.display_port = None
        # Lines are read on a thread of their own, so that waiting for them has a deadline.
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 60
        lines = []
        while (self.url is None or self.display_port is None) and time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=1.0)
            except queue.Empty:
                if self.process.poll() is not None:
                    break
                continue
            if line is None:
                break
            lines.append(line)
            m = re.match(r"viewer page: (http://\S+)", line)
            if m:
                self.url = m.group(1)
            m = re.match(r"display port: (\d+)", line)
            if m:
                self.display_port = int(m.group(1))
        if self.url is None or self.display_port is None:
            self.stop()
            raise RuntimeError("the viewer did not start: " + "".join(lines) + self.errors)
        m = re.match(r"http://([^/]+)/\?token=([0-9a-f]+)$", self.url)
        self.host, self.token = m.group(1), m.group(2)
        self.port = int(self.host.rsplit(":", 1)[1])

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.errors = self.process.stderr.read() if not self.process.stderr.closed else self.errors
        self.process.stderr.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        code = self.stop()
        # A crash, a sanitizer's report or a leak at the end shows here.
        if kind is None and code != 0:
            raise AssertionError(f"tavik-image view exited with {code}: {self.errors}")


def render(viewer, handle, width, height, bucket, stop_after=None, hold_ms=None, wait=True, passes=None):
    """Sends the renderer helper's image to the viewer; returns its printed figures (or the process).
    With `passes`, every bucket is sent that many times, noise before the last pass."""
    args = [os.path.join(binary_dir(), "tools", "tavik-render-example"), "127.0.0.1", str(viewer.display_port), handle, str(width), str(height),
            str(bucket)]
    if stop_after is not None or passes is not None:
        args += [str(-1 if stop_after is None else stop_after), str(hold_ms or 0)]
    if passes is not None:
        args.append(str(passes))
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if not wait:
        return process
    out, err = process.communicate(timeout=300)
    if process.returncode != 0:
        raise RuntimeError("the renderer failed: " + err)
    return dict((k, float(v)) for k, v in re.findall(r"(\w+)=([0-9.]+)", out))


def expected_value(x, y, channel, width, height):
    import numpy
    if channel == 0:
        return numpy.float32((x + 0.5) / width)
    if channel == 1:
        return numpy.float32((y + 0.5) / height)
    if channel == 2:
        return numpy.float32(((7 * x + 13 * y) % 32) / 64.0)
    return numpy.float32(1.0)


def srgb_code(value):
    v = max(0.0, min(1.0, float(value)))
    encoded = v * 12.92 if v < 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return round(encoded * 255)


@contextlib.contextmanager
def browser(width=1280, height=800):
    """Headless Chromium with software WebGL2 and a fresh profile, nothing fetched from the network."""
    profile = tempfile.mkdtemp(prefix="tavik-view-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ["--headless=new", "--disable-gpu", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-first-run", "--no-default-browser-check", "--disable-dev-shm-usage",
                "--user-data-dir=" + profile, f"--window-size={width},{height}", "--force-device-scale-factor=1"]:
        options.add_argument(arg)
    # Chromium's sandbox cannot start as root; only then is it turned off.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def wait_for(driver, script, timeout=60, interval=0.05):
    """Polls a JavaScript expression until it is truthy; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script("return " + script)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for: " + script)
        time.sleep(interval)


def wait_for_path_gone(test, path, timeout=30):
    """Waits until a file is removed (as a viewer removes its state file when it ends)."""
    deadline = time.monotonic() + timeout
    while os.path.exists(path):
        if time.monotonic() > deadline:
            test.fail(path + " is still there")
        time.sleep(0.05)


def write_exr(path, values, names):
    """Writes a float EXR of `values` (height x width x channels, numpy float32, NaN and inf kept) with
    channels `names`, through one-channel PFM files that oiiotool joins."""
    import numpy
    values = numpy.asarray(values, dtype=numpy.float32)
    height, width, count = values.shape
    parts = []
    for c in range(count):
        part = f"{path}.{c}.pfm"
        with open(part, "wb") as f:
            f.write(f"Pf\n{width} {height}\n-1.0\n".encode())
            # PFM stores rows from the bottom up, little-endian.
            f.write(numpy.ascontiguousarray(values[::-1, :, c]).astype("<f4").tobytes())
        parts.append(part)
    command = ["oiiotool", *parts] + ["--chappend"] * (count - 1) + ["--chnames", ",".join(names), "-d", "float",
                                                                     "-o", path]
    subprocess.run(command, check=True)
    for part in parts:
        os.remove(part)
