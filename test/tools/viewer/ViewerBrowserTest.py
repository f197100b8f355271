"""tavik-image view in a real browser (headless Chromium) and over plain sockets: live renders drawn
with the right values, the pixel readout, files from the command line, the A/B error view, tiled
textures, and the refusals that keep images private."""

import base64
import json
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import numpy
import zlib
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import viewer_support as vs


def canvas_point(driver, x, y):
    """The canvas device pixel at the centre of image pixel (x, y)."""
    return driver.execute_script("return tavikViewer.imageToCanvas(arguments[0] + 0.5, arguments[1] + 0.5)", x, y)


def read_pixel(driver, x, y):
    cx, cy = canvas_point(driver, x, y)
    return driver.execute_script("return tavikViewer.readPixel(arguments[0], arguments[1])", cx, cy)


def settle(driver):
    """Waits until the page has drawn every change made so far."""
    vs.wait_for(driver, "tavikViewer.drawn()")
    time.sleep(0.1)
    vs.wait_for(driver, "tavikViewer.drawn()")


def open_page(driver, viewer, query=""):
    driver.get(viewer.url)
    if query:
        # The cookie set by the first load opens the page from now on.
        driver.get(f"http://{viewer.host}/{query}")
    vs.wait_for(driver, "window.tavikViewer && tavikViewer.state.connected")


class LiveRenderTest(unittest.TestCase):
    WIDTH, HEIGHT, BUCKET = 160, 96, 16
    # Points spread over the image, corners and bucket edges among them.
    POINTS = [(0, 0), (159, 0), (0, 95), (159, 95), (15, 16), (16, 15), (80, 48), (123, 71), (47, 90)]

    def test_render_drawn_at_exposure_0_and_plus_1(self):
        with vs.Viewer() as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.render(viewer, "beauty", self.WIDTH, self.HEIGHT, self.BUCKET)
            vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].completeAt")
            info = driver.execute_script("return tavikViewer.images()[0]")
            self.assertEqual(info["state"], "complete")
            self.assertEqual(info["kind"], "render")
            self.assertEqual(info["handle"], "beauty")
            self.assertEqual(info["received"], self.WIDTH * self.HEIGHT)
            self.assertEqual(info["channels"], ["R", "G", "B", "A"])
            text = driver.find_element("id", "images").text
            self.assertIn("complete", text)
            self.assertIn("160 x 96", text)

            for exposure in (0, 1):
                driver.execute_script("tavikViewer.setOptions({exposure: arguments[0], zoom: 3})", exposure)
                for x, y in self.POINTS:
                    driver.execute_script("tavikViewer.setOptions({center: [arguments[0] + 0.5, arguments[1] + 0.5]})", x, y)
                    settle(driver)
                    got = read_pixel(driver, x, y)
                    want = [vs.srgb_code(vs.expected_value(x, y, c, self.WIDTH, self.HEIGHT) * 2.0 ** exposure)
                            for c in range(3)]
                    for c in range(3):
                        self.assertLessEqual(abs(got[c] - want[c]), 1,
                                             f"pixel {x},{y} channel {c} at exposure {exposure}: {got} != {want}")

            # Raw shows the values without a transform; a single channel as grey.
            driver.execute_script("tavikViewer.setOptions({exposure: 0, transform: 'raw', channel: '1', center: [80.5, 48.5]})")
            settle(driver)
            got = read_pixel(driver, 80, 48)
            g = round(float(vs.expected_value(80, 48, 1, self.WIDTH, self.HEIGHT)) * 255)
            for c in range(3):
                self.assertLessEqual(abs(got[c] - g), 1, f"{got} != grey {g}")

    def test_readout_shows_exact_floats_and_coordinates(self):
        with vs.Viewer() as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.render(viewer, "readout", self.WIDTH, self.HEIGHT, self.BUCKET)
            vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].completeAt")
            x, y = 123, 71
            driver.execute_script("tavikViewer.setOptions({zoom: 6, center: [123.5, 71.5]})")
            settle(driver)
            cx, cy = canvas_point(driver, x, y)
            canvas = driver.find_element("id", "canvas")
            left, top, dpr = driver.execute_script("return tavikViewer.canvasCss()")
            size = canvas.size
            # Selenium offsets are from the element's centre, in CSS pixels.
            ActionChains(driver).move_to_element_with_offset(
                canvas, int(cx / dpr - size["width"] / 2), int(cy / dpr - size["height"] / 2)).perform()
            text = vs.wait_for(driver, "document.getElementById('readout').textContent.includes('R = ') && "
                                       "document.getElementById('readout').textContent")
            self.assertIn(f"pixel x {x}  y {y}", text)
            values = dict(line.strip().split(" = ") for line in text.splitlines() if " = " in line)
            self.assertEqual(sorted(values), ["A", "B", "G", "R"])
            for c, name in enumerate("RGBA"):
                want = vs.expected_value(x, y, c, self.WIDTH, self.HEIGHT)
                self.assertEqual(numpy.float32(values[name]), want, f"{name}: {values[name]} is not {want!r}")
                self.assertLessEqual(len(values[name]), 12)

    def test_render_closed_early_and_half_arrived(self):
        with vs.Viewer() as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            buckets = (self.WIDTH // self.BUCKET) * (self.HEIGHT // self.BUCKET)
            renderer = vs.render(viewer, "partial", self.WIDTH, self.HEIGHT, self.BUCKET,
                                 stop_after=buckets // 2, hold_ms=60000, wait=False)
            try:
                half = self.WIDTH * self.HEIGHT // 2
                vs.wait_for(driver, f"tavikViewer.images().length == 1 && tavikViewer.images()[0].received == {half}")
                self.assertEqual(driver.execute_script("return tavikViewer.images()[0].state"), "arriving")
                self.assertIn("arriving", driver.find_element("id", "images").text)
                # The upper half is drawn, the lower half still black.
                driver.execute_script("tavikViewer.setOptions({zoom: 2, center: [80, 48]})")
                settle(driver)
                top = read_pixel(driver, 80, 10)
                want = [vs.srgb_code(vs.expected_value(80, 10, c, self.WIDTH, self.HEIGHT)) for c in range(3)]
                self.assertTrue(all(abs(top[c] - want[c]) <= 1 for c in range(3)), f"{top} != {want}")
                self.assertEqual(read_pixel(driver, 80, 90)[:3], [0, 0, 0])
                # The histogram and a region's figures count what has arrived, the upper half, also on a
                # page that opens after it came: the viewer's snapshot of a live image holds only the
                # pixels that have arrived, not zeros for the rest.
                ys, xs = numpy.mgrid[0:self.HEIGHT // 2, 0:self.WIDTH]
                want = [numpy_histogram(vs.expected_value(xs, ys, c, self.WIDTH, self.HEIGHT), 0, 1) for c in range(3)]
                for page in ("open while it arrived", "opened after half had arrived"):
                    if page != "open while it arrived":
                        driver.refresh()
                        vs.wait_for(driver, "window.tavikViewer && tavikViewer.state.connected && "
                                            f"tavikViewer.images().length == 1 && tavikViewer.images()[0].received == {half}")
                        vs.wait_for(driver, f"tavikViewer.histogram() && tavikViewer.histogram().pixels == {half}")
                    got, histogram = page_histogram(driver)
                    self.assertEqual(got, [(bins, *rest) for bins, *rest in want], page)
                    self.assertEqual(histogram["pixels"], half, page)
                    self.assertIn(f"the {half} pixels arrived", driver.find_element("id", "histogramRange").text, page)
                    # A region across both halves: the means of the upper rows only, and their count.
                    driver.execute_script("tavikViewer.setRegion([10, 40, 19, 59])")
                    stats = vs.wait_for(driver, "tavikViewer.regionStats()")
                    self.assertEqual(stats["pixels"], 10 * 8, page)
                    green = {c["name"]: c for c in stats["channels"]}["G"]
                    self.assertAlmostEqual(green["max"], float(vs.expected_value(0, 47, 1, self.WIDTH, self.HEIGHT)),
                                           places=6, msg=page)
                    self.assertIn("of those arrived", driver.find_element("id", "regionBox").text, page)
                    driver.execute_script("tavikViewer.setRegion(null)")
            finally:
                renderer.kill()
                renderer.wait()
            vs.wait_for(driver, "tavikViewer.images()[0].state == 'closed early'")
            # The list is drawn again at the next frame, not as the state changes.
            vs.wait_for(driver, "document.getElementById('images').textContent.includes('closed early')")

    def test_histogram_of_buckets_sent_again_with_other_values_is_the_final_images(self):
        # Every bucket three times, noise twice, then the image's values: the page counts the histogram
        # from the values each bucket brings, and a bucket sent again takes its old values out first.
        buckets = (self.WIDTH // self.BUCKET) * (self.HEIGHT // self.BUCKET)
        total = self.WIDTH * self.HEIGHT
        with vs.Viewer() as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            # The first pass and one bucket of the second, then a pause in which the page counts them.
            renderer = vs.render(viewer, "again", self.WIDTH, self.HEIGHT, self.BUCKET, stop_after=buckets + 1,
                                 hold_ms=1500, wait=False, passes=3)
            try:
                noisy = vs.wait_for(driver, f"tavikViewer.images().length == 1 && tavikViewer.histogram() && "
                                            f"tavikViewer.histogram().pixels == {total} && tavikViewer.histogram()",
                                    interval=0.02)
                # Noise is of every sign and magnitude: much of it lies outside 0 to 1.
                self.assertGreater(sum(noisy["below"]) + sum(noisy["above"]), total // 4)
                for bins, below, above, nan in zip(noisy["bins"], noisy["below"], noisy["above"], noisy["nan"]):
                    self.assertEqual(sum(bins) + below + above + nan, total)
                out, err = renderer.communicate(timeout=120)
                self.assertEqual(renderer.returncode, 0, err)
            finally:
                if renderer.poll() is None:
                    renderer.kill()
                    renderer.wait()
            vs.wait_for(driver, "tavikViewer.images()[0].completeAt")
            # The image's values come compressed, and so counted by the workers that inflate them.
            self.assertGreater(driver.execute_script("return tavikViewer.costs().compressedMessages"), 0)
            ys, xs = numpy.mgrid[0:self.HEIGHT, 0:self.WIDTH]
            want = [numpy_histogram(vs.expected_value(xs, ys, c, self.WIDTH, self.HEIGHT), 0, 1) for c in range(3)]
            got, histogram = page_histogram(driver)
            self.assertEqual(got, [(bins, *rest) for bins, *rest in want])
            self.assertEqual(histogram["pixels"], total)
            # The same counts come of counting the image afresh, as after a change of channel and back.
            driver.execute_script("tavikViewer.setOptions({channel: '1'})")
            vs.wait_for(driver, "tavikViewer.histogram() && tavikViewer.histogram().channels.length == 1")
            driver.execute_script("tavikViewer.setOptions({channel: 'rgb'})")
            vs.wait_for(driver, "tavikViewer.histogram() && tavikViewer.histogram().channels.length == 3")
            self.assertEqual(page_histogram(driver)[0], got)

    def test_a_live_image_is_compared_over_the_pixels_arrived(self):
        # The render's own values as a file: while the render arrives, the two are the same over every
        # pixel that has arrived, whatever the rest will be.
        directory = tempfile.mkdtemp(prefix="tavik-view-partial-")
        ys, xs = numpy.mgrid[0:self.HEIGHT, 0:self.WIDTH]
        values = numpy.stack([numpy.broadcast_to(vs.expected_value(xs, ys, c, self.WIDTH, self.HEIGHT), xs.shape)
                           for c in range(4)], axis=-1)
        path = os.path.join(directory, "whole.exr")
        vs.write_exr(path, values, ["R", "G", "B", "A"])
        arrived = 7 * self.BUCKET * self.BUCKET
        with vs.Viewer(path) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            renderer = vs.render(viewer, "partial", self.WIDTH, self.HEIGHT, self.BUCKET, stop_after=7,
                                 hold_ms=60000, wait=False)
            try:
                vs.wait_for(driver, f"tavikViewer.images().length == 2 && tavikViewer.images()[1].received == {arrived}")
                driver.execute_script("tavikViewer.select(tavikViewer.images()[1].id); tavikViewer.selectB(1)")
                answer = vs.wait_for(driver, "tavikViewer.comparison() && tavikViewer.errorStats() && tavikViewer.comparison()")
                self.assertNotIn("error", answer)
                self.assertEqual([(c["name"], c["rms"], c["max"]) for c in answer["channels"]],
                                 [(name, "0", "0") for name in "ABGR"])
                self.assertEqual((answer["pixels"], answer["of"]), (arrived, self.WIDTH * self.HEIGHT))
                self.assertEqual(driver.find_element("id", "rmsVerdict").text,
                                 f"same (over the {arrived} of {self.WIDTH * self.HEIGHT} pixels both have)")
                stats = driver.execute_script("return tavikViewer.errorStats()")
                self.assertEqual((stats["count"], stats["pixels"], stats["at"]), (0, arrived, None))
            finally:
                renderer.kill()
                renderer.wait()

    def test_a_live_image_no_longer_shown_is_let_go_and_taken_up_again(self):
        directory = tempfile.mkdtemp(prefix="tavik-view-shown-")
        path = os.path.join(directory, "other.exr")
        vs.write_exr(path, numpy.full((4, 4, 3), 0.5, numpy.float32), ["R", "G", "B"])
        with vs.Viewer(path) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            renderer = vs.render(viewer, "live", self.WIDTH, self.HEIGHT, self.BUCKET, stop_after=7,
                                 hold_ms=4000, wait=False)
            try:
                vs.wait_for(driver, "tavikViewer.images().length == 2 && tavikViewer.images()[1].received > 0")
                render = driver.execute_script("return tavikViewer.images()[1]")
                self.assertTrue(render["subscribed"], "the render that arrives is shown")
                # Another image as A, none as B: the render is let go while it arrives.
                driver.execute_script("tavikViewer.select(1)")
                self.assertFalse(driver.execute_script("return tavikViewer.images()[1].subscribed"))
                self.assertTrue(driver.execute_script("return tavikViewer.images()[0].subscribed"))
                # As B, it is taken up again, and is complete and exact once the render ends.
                driver.execute_script("tavikViewer.selectB(arguments[0])", render["id"])
                out, err = renderer.communicate(timeout=120)
                self.assertEqual(renderer.returncode, 0, err)
            finally:
                if renderer.poll() is None:
                    renderer.kill()
                    renderer.wait()
            vs.wait_for(driver, "tavikViewer.images()[1].completeAt")
            for x, y in [(0, 0), (self.WIDTH - 1, self.HEIGHT - 1), (40, 20), (100, 70)]:
                got = driver.execute_script("return tavikViewer.valuesAt(arguments[0], arguments[1], arguments[2])",
                                            render["id"], x, y)
                want = [vs.expected_value(x, y, c, self.WIDTH, self.HEIGHT) for c in range(4)]
                self.assertEqual([float_bits(v) for _, v in got], [float_bits(v) for v in want], f"pixel {x},{y}")

    def test_a_page_opened_part_way_through_a_row_of_buckets_gets_only_those_arrived(self):
        per_row = self.WIDTH // self.BUCKET
        # Two rows of buckets and four of the third: the box around what arrived holds buckets that
        # have not, which the page must neither count nor draw.
        sent = 2 * per_row + 4
        arrived = sent * self.BUCKET * self.BUCKET
        with vs.Viewer() as viewer, vs.browser() as driver:
            renderer = vs.render(viewer, "ragged", self.WIDTH, self.HEIGHT, self.BUCKET,
                                 stop_after=sent, hold_ms=60000, wait=False)
            try:
                open_page(driver, viewer)
                vs.wait_for(driver, "tavikViewer.images().length == 1 && "
                                    f"tavikViewer.images()[0].received == {arrived}")
                histogram = vs.wait_for(driver, f"tavikViewer.histogram() && tavikViewer.histogram().pixels == {arrived} "
                                                "&& tavikViewer.histogram()")
                self.assertEqual(histogram["pixels"], arrived)
                # A region over the third row of buckets: the four that came, not the six that did not.
                row = 2 * self.BUCKET
                driver.execute_script("tavikViewer.setRegion([0, arguments[0], arguments[1], arguments[2]])",
                                      row, self.WIDTH - 1, row + self.BUCKET - 1)
                stats = vs.wait_for(driver, "tavikViewer.regionStats()")
                self.assertEqual(stats["pixels"], 4 * self.BUCKET * self.BUCKET)
                driver.execute_script("tavikViewer.setRegion(null)")
                # What arrived of that row is drawn; the bucket after it is black.
                driver.execute_script("tavikViewer.setOptions({zoom: 2, center: [80, 48]})")
                settle(driver)
                x, y = 4 * self.BUCKET - 1, row + 3
                want = [vs.srgb_code(vs.expected_value(x, y, c, self.WIDTH, self.HEIGHT)) for c in range(3)]
                # A loaded machine may draw the new view a few frames late.
                deadline = time.monotonic() + 30
                while True:
                    got = read_pixel(driver, x, y)
                    if all(abs(got[c] - want[c]) <= 1 for c in range(3)) or time.monotonic() > deadline:
                        break
                    time.sleep(0.1)
                self.assertTrue(all(abs(got[c] - want[c]) <= 1 for c in range(3)), f"{got} != {want}")
                self.assertEqual(read_pixel(driver, x + 1, y)[:3], [0, 0, 0])
            finally:
                renderer.kill()
                renderer.wait()

    def test_textures_tiled_past_the_size_limit(self):
        with vs.Viewer() as viewer, vs.browser() as driver:
            # Tiles of 64 pixels stand in for a GPU's limit: the image needs 3 x 2 textures.
            open_page(driver, viewer, "?tile=64")
            self.assertEqual(driver.execute_script("return tavikViewer.tileSize"), 64)
            vs.render(viewer, "tiled", self.WIDTH, self.HEIGHT, self.BUCKET)
            vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].completeAt")
            driver.execute_script("tavikViewer.setOptions({zoom: 3})")
            for x, y in [(63, 63), (64, 63), (63, 64), (64, 64), (127, 20), (128, 20), (159, 95)]:
                driver.execute_script("tavikViewer.setOptions({center: [arguments[0] + 0.5, arguments[1] + 0.5]})", x, y)
                settle(driver)
                got = read_pixel(driver, x, y)
                want = [vs.srgb_code(vs.expected_value(x, y, c, self.WIDTH, self.HEIGHT)) for c in range(3)]
                self.assertTrue(all(abs(got[c] - want[c]) <= 1 for c in range(3)), f"pixel {x},{y}: {got} != {want}")


def float_bits(value):
    return int(numpy.float32(value).view(numpy.uint32))


class LiveEncodingTest(unittest.TestCase):
    """Pixels reach the page bit for bit whichever way they travel: compressed when that pays, raw when
    it does not, and as the last values of buckets sent again while the page was behind."""

    def send_file(self, viewer, path, handle):
        sent = subprocess.run([vs.tool(), "send", path, "--host", "127.0.0.1", "--port", str(viewer.display_port),
                               "--handle", handle], capture_output=True, text=True, timeout=120)
        self.assertEqual(sent.returncode, 0, sent.stderr)

    def test_compressed_and_raw_messages_hold_the_exact_floats(self):
        width, height = 192, 128
        rng = numpy.random.default_rng(7)
        ys, xs = numpy.mgrid[0:height, 0:width]
        # A render's look: smooth shading with a few percent of sampling noise, and alpha 1. Its low
        # mantissa bits are noise, but its exponents and high bits are not: it compresses, a little.
        shade = 0.5 + 0.4 * numpy.sin(xs / 23.0) * numpy.cos(ys / 17.0)
        noisy = numpy.stack([shade, shade * 0.8, shade * 0.6, numpy.ones_like(shade)], axis=-1)
        noisy[..., :3] *= 1 + 0.05 * rng.standard_normal((height, width, 3))
        # Noise all through (random sign, exponent and mantissa): it does not compress, and goes raw.
        bits = rng.integers(0, 2 ** 32, size=(height, width, 4), dtype=numpy.uint64).astype(numpy.uint32)
        bits = (bits & 0x807fffff) | ((64 + ((bits >> 23) & 0x7f)) << 23)
        noise = bits.view(numpy.float32)
        directory = tempfile.mkdtemp(prefix="tavik-view-encoding-")
        points = [(0, 0), (191, 0), (0, 127), (191, 127), (63, 64), (64, 63), (100, 77), (150, 5)]
        with vs.Viewer() as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            for index, (name, values, compressed) in enumerate([("noisy", noisy, True), ("noise", noise, False)]):
                path = os.path.join(directory, name + ".exr")
                vs.write_exr(path, values, ["R", "G", "B", "A"])
                values = numpy.asarray(values, dtype=numpy.float32)
                driver.execute_script("tavikViewer.resetCosts()")
                self.send_file(viewer, path, name)
                image = vs.wait_for(driver, f"tavikViewer.images().length == {index + 1} && "
                                            f"tavikViewer.images()[{index}].completeAt && tavikViewer.images()[{index}]")
                costs = driver.execute_script("return tavikViewer.costs()")
                self.assertGreater(costs["messages"], 0)
                if compressed:
                    self.assertGreater(costs["compressedMessages"], 0, f"{name}: {costs}")
                else:
                    self.assertEqual(costs["compressedMessages"], 0, f"{name}: {costs}")
                for x, y in points:
                    got = driver.execute_script("return tavikViewer.valuesAt(arguments[0], arguments[1], arguments[2])",
                                                image["id"], x, y)
                    self.assertEqual([n for n, _ in got], ["R", "G", "B", "A"])
                    self.assertEqual([float_bits(v) for _, v in got], [float_bits(v) for v in values[y, x]],
                                     f"{name} at {x},{y}: {got} != {values[y, x].tolist()}")

    def test_buckets_sent_again_while_the_page_is_behind_end_exact(self):
        width, height, bucket, passes = 256, 256, 32, 24
        buckets = (width // bucket) * (height // bucket)
        with vs.Viewer() as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            # One bucket, then a pause in which the page subscribes; then every pass at once, 24 MB of
            # noise before the last pass, while the page reads nothing for a while.
            renderer = vs.render(viewer, "passes", width, height, bucket, stop_after=1, hold_ms=2500, wait=False,
                                 passes=passes)
            try:
                vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].received > 0")
                driver.execute_script("const until = performance.now() + 4000; while (performance.now() < until) {}")
                out, err = renderer.communicate(timeout=120)
                self.assertEqual(renderer.returncode, 0, err)
            finally:
                if renderer.poll() is None:
                    renderer.kill()
                    renderer.wait()
            image = vs.wait_for(driver, "tavikViewer.images()[0].completeAt && tavikViewer.images()[0]")
            # Buckets that waited for the page went once, with their last values.
            self.assertLess(image["arrivedBuckets"], passes * buckets // 2)
            for x, y in [(0, 0), (255, 0), (0, 255), (255, 255), (31, 32), (32, 31), (128, 128), (200, 17)]:
                got = driver.execute_script("return tavikViewer.valuesAt(arguments[0], arguments[1], arguments[2])",
                                            image["id"], x, y)
                want = [vs.expected_value(x, y, c, width, height) for c in range(4)]
                self.assertEqual([float_bits(v) for _, v in got], [float_bits(v) for v in want],
                                 f"pixel {x},{y}: {got} != {want}")


class FileTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-files-")
        self.a = os.path.join(self.directory, "a.exr")
        self.b = os.path.join(self.directory, "b.exr")
        subprocess.run(["oiiotool", "--pattern", "fill:topleft=0.1,0.2,0.3:topright=0.8,0.2,0.3:"
                        "bottomleft=0.1,0.9,0.3:bottomright=0.8,0.9,0.6", "64x48", "3", "-d", "float", "-o", self.a],
                       check=True)
        # The same image but for one region.
        subprocess.run(["oiiotool", self.a, "--fill:color=0.9,0.1,0.1", "10x8+20+16", "-d", "float", "-o", self.b],
                       check=True)

    def test_files_open_and_error_view_is_black_outside_the_difference(self):
        with vs.Viewer(self.a, self.b) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.images().length == 2 && tavikViewer.images()[0].completeAt")
            images = driver.execute_script("return tavikViewer.images()")
            self.assertEqual([i["name"] for i in images], ["a.exr", "b.exr"])
            self.assertEqual([i["kind"] for i in images], ["file", "file"])
            self.assertEqual([i["state"] for i in images], ["complete", "complete"])

            driver.execute_script("tavikViewer.selectB(2); tavikViewer.setOptions({compare: 'abs', zoom: 4})")
            vs.wait_for(driver, "tavikViewer.images()[1].completeAt")
            inside, outside = [(20, 16), (29, 23), (25, 20)], [(0, 0), (19, 16), (30, 23), (25, 24), (63, 47), (40, 5)]
            for x, y in inside + outside:
                driver.execute_script("tavikViewer.setOptions({center: [arguments[0] + 0.5, arguments[1] + 0.5]})", x, y)
                settle(driver)
                got = read_pixel(driver, x, y)[:3]
                if (x, y) in outside:
                    self.assertEqual(got, [0, 0, 0], f"pixel {x},{y} differs nowhere but shows {got}")
                else:
                    self.assertGreater(max(got), 40, f"pixel {x},{y} differs but shows {got}")

            # Flip shows B's own values: the filled red.
            driver.execute_script("tavikViewer.setOptions({compare: 'b', center: [25.5, 20.5]})")
            settle(driver)
            got = read_pixel(driver, 25, 20)
            want = [vs.srgb_code(v) for v in (0.9, 0.1, 0.1)]
            self.assertTrue(all(abs(got[c] - want[c]) <= 1 for c in range(3)), f"{got} != {want}")


    def test_rms_table_shows_what_diff_prints(self):
        diff = subprocess.run([vs.tool(), "diff", self.a, self.b], capture_output=True, text=True)
        self.assertEqual(diff.returncode, 1, diff.stderr)
        lines = diff.stdout.splitlines()
        want_rows = [line.split() for line in lines[:-1]]
        # name RMS r max m [differs]
        self.assertEqual([row[0] for row in want_rows], ["B", "G", "R"])
        self.assertTrue(all(row[1] == "RMS" and row[3] == "max" for row in want_rows), lines)
        with vs.Viewer(self.a, self.b) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.images().length == 2")
            driver.execute_script("tavikViewer.selectB(2)")
            vs.wait_for(driver, "tavikViewer.comparison() && tavikViewer.errorStats() && "
                                "[...document.querySelectorAll('#rms td.psnr')].every(c => c.textContent)")
            rows = driver.execute_script(
                "return [...document.querySelectorAll('#rms tbody tr')].map(r => [...r.cells].map(c => c.textContent))")
            got_rows = [[name, "RMS", rms, "max", peak] + ([flag] if flag else []) for name, rms, peak, flag, _ in rows]
            self.assertEqual(got_rows, want_rows)
            # PSNR beside RMS, of a peak of 1: the same error in decibels.
            for name, rms, _, _, psnr in rows:
                self.assertAlmostEqual(float(psnr.split()[0]), -20 * numpy.log10(float(rms)), delta=0.01, msg=name)
            self.assertTrue(driver.find_element("id", "rms").is_displayed())
            self.assertEqual(driver.find_element("id", "rmsVerdict").text, lines[-1])
            # The same image on both sides measures nothing; A against itself is not a comparison.
            driver.execute_script("tavikViewer.select(2)")
            self.assertFalse(driver.find_element("id", "rms").is_displayed())
            # B against A: the same figures, as the error is symmetric.
            driver.execute_script("tavikViewer.selectB(1)")
            vs.wait_for(driver, "tavikViewer.comparison() && tavikViewer.comparison().a == 2 && "
                                "[...document.querySelectorAll('#rms td.psnr')].every(c => c.textContent)")
            swapped = driver.execute_script(
                "return [...document.querySelectorAll('#rms tbody tr')].map(r => [...r.cells].map(c => c.textContent))")
            self.assertEqual(swapped, rows)


class CompareTest(unittest.TestCase):
    """The wipe between A and B, the largest error and the jump to it, the threshold's count, PSNR and
    the legend of the error ramp."""

    SPIKE, DIP = (31, 17), (5, 20)

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-compare-")
        ys, xs = numpy.mgrid[0:24, 0:40]
        a = numpy.stack([(xs + 0.5) / 40, (ys + 0.5) / 24, numpy.full(xs.shape, 0.25)], axis=2).astype(numpy.float32)
        b = a.copy()
        b[2, 0:10, 2] += 0.01
        b[self.SPIKE[1], self.SPIKE[0], 0] += 0.75
        b[self.DIP[1], self.DIP[0], 1] -= 0.3
        self.a_values, self.b_values = a, b
        self.a, self.b = os.path.join(self.directory, "a.exr"), os.path.join(self.directory, "b.exr")
        vs.write_exr(self.a, a, ["R", "G", "B"])
        vs.write_exr(self.b, b, ["R", "G", "B"])

    def test_wipe_max_error_threshold_psnr_and_legend(self):
        error = numpy.abs(self.a_values.astype(numpy.float64) - self.b_values.astype(numpy.float64))
        with vs.Viewer(self.a, self.b) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.images().length == 2")
            driver.execute_script("tavikViewer.selectB(2); tavikViewer.setOptions({compare: 'wipe', wipe: 0.5, zoom: 8, "
                                  "center: [20, 12], transform: 'raw'})")
            vs.wait_for(driver, "tavikViewer.images()[1].completeAt && tavikViewer.errorStats()")
            settle(driver)
            # Left of the wipe A, right of it B; both pixels differ between the two.
            for (x, y), values in [(self.DIP, self.a_values), (self.SPIKE, self.b_values)]:
                driver.execute_script("tavikViewer.setOptions({center: [arguments[0] + 0.5, arguments[1] + 0.5]})", x, y)
                settle(driver)
                want = [round(min(1.0, float(v)) * 255) for v in values[y, x]]
                self.assertTrue(close(read_pixel(driver, x, y)[:3], want, 1), (x, y))
            driver.execute_script("tavikViewer.setOptions({wipe: 1, center: [31.5, 17.5]})")
            settle(driver)
            want = [round(min(1.0, float(v)) * 255) for v in self.a_values[17, 31]]
            self.assertTrue(close(read_pixel(driver, 31, 17)[:3], want, 1), "the wipe moved right shows A")

            stats = driver.execute_script("return tavikViewer.errorStats()")
            self.assertEqual(tuple(stats["at"]), self.SPIKE)
            self.assertAlmostEqual(stats["max"], error.max(), delta=1e-9)
            self.assertIn(f"at {self.SPIKE[0]}, {self.SPIKE[1]}", driver.find_element("id", "maxError").text)
            per_pixel = error.max(axis=2)
            for threshold in (0, 0.005, 0.02, 0.5):
                driver.execute_script("tavikViewer.setOptions({threshold: arguments[0]})", threshold)
                stats = vs.wait_for(driver, "tavikViewer.errorStats()")
                self.assertEqual(stats["count"], int((per_pixel > threshold).sum()), threshold)
                self.assertIn(f"{stats['count']} of {40 * 24} pixels", driver.find_element("id", "differing").text)
            psnr = driver.execute_script(
                "return Object.fromEntries([...document.querySelectorAll('#rms tbody tr')].map("
                "r => [r.cells[0].textContent, r.cells[4].textContent]))")
            for c, name in enumerate("RGB"):
                want = 10 * numpy.log10(1 / numpy.mean(error[:, :, c] ** 2))
                self.assertAlmostEqual(float(psnr[name].split()[0]), want, delta=0.006, msg=name)

            # The jump to the largest error, from anywhere.
            driver.execute_script("tavikViewer.setOptions({center: [0, 0], zoom: 2})")
            driver.find_element("id", "gotoMaxError").click()
            got = driver.execute_script("return [tavikViewer.state.center, tavikViewer.state.zoom]")
            self.assertEqual(got, [[31.5, 17.5], 8])

            # The error view: errors up to the threshold black; its legend names the ramp's ends.
            self.assertFalse(driver.find_element("id", "errorLegend").is_displayed())
            driver.execute_script("tavikViewer.setOptions({compare: 'abs', exposure: 1, threshold: 0, center: [3.5, 2.5]})")
            settle(driver)
            self.assertGreater(max(read_pixel(driver, 3, 2)[:3]), 0)
            self.assertEqual(driver.find_element("id", "legendHigh").text, "0.5")
            self.assertEqual(driver.find_element("id", "legendMid").text, "0.25")
            driver.execute_script("tavikViewer.setOptions({threshold: 0.02})")
            settle(driver)
            self.assertEqual(read_pixel(driver, 3, 2)[:3], [0, 0, 0])
            self.assertEqual(driver.find_element("id", "legendLow").text, "0.02")
            self.assertTrue(driver.find_element("id", "errorLegend").is_displayed())

    def test_region_statistics_of_a_shift_drag(self):
        with vs.Viewer(self.a) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].completeAt")
            driver.execute_script("tavikViewer.setOptions({zoom: 8, center: [20, 12]})")
            settle(driver)
            canvas = driver.find_element("id", "canvas")
            size = canvas.size
            _, _, dpr = driver.execute_script("return tavikViewer.canvasCss()")

            def offset(x, y):
                cx, cy = canvas_point(driver, x, y)
                return int(cx / dpr - size["width"] / 2), int(cy / dpr - size["height"] / 2)

            start, end = offset(12, 9), offset(3, 4)
            # Dragged up and to the left: the box is the same.
            ActionChains(driver).key_down(Keys.SHIFT).move_to_element_with_offset(canvas, *start).click_and_hold() \
                .move_to_element_with_offset(canvas, *end).release().key_up(Keys.SHIFT).perform()
            stats = vs.wait_for(driver, "tavikViewer.regionStats()")
            self.assertEqual(stats["box"], [3, 4, 12, 9])
            # The drag marked a region; it did not pan.
            self.assertEqual(driver.execute_script("return tavikViewer.state.center"), [20, 12])
            for box in ([3, 4, 12, 9], [-5, -3, 2, 1], [38, 20, 45, 30]):
                driver.execute_script("tavikViewer.setRegion(arguments[0])", box)
                stats = vs.wait_for(driver, "tavikViewer.regionStats()")
                x0, y0, x1, y1 = max(box[0], 0), max(box[1], 0), min(box[2], 39), min(box[3], 23)
                inside = self.a_values[y0:y1 + 1, x0:x1 + 1].reshape(-1, 3)
                self.assertEqual(stats["pixels"], len(inside), box)
                self.assertEqual([c["name"] for c in stats["channels"]], ["R", "G", "B"])
                for c, got in enumerate(stats["channels"]):
                    self.assertAlmostEqual(got["mean"], inside[:, c].astype(numpy.float64).mean(), delta=1e-9)
                    self.assertEqual((numpy.float32(got["min"]), numpy.float32(got["max"])),
                                     (inside[:, c].min(), inside[:, c].max()), (box, c))
            text = driver.find_element("id", "regionBox").text
            self.assertIn("x 38 to 45, y 20 to 30: 8 pixels", text)
            rows = driver.execute_script(
                "return [...document.querySelectorAll('#regionTable tbody tr')].map(r => [...r.cells].map(c => c.textContent))")
            self.assertEqual(numpy.float32(rows[0][2]), self.a_values[20:24, 38:40, 0].min())


class PageTest(unittest.TestCase):
    """What the page draws for extreme values and when zoomed out, and its keys wherever focus is."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-page-")
        values = numpy.zeros((4, 8, 3), numpy.float32)
        values[1, 1] = numpy.inf
        values[1, 2] = 1e12
        values[1, 3, 0] = numpy.nan
        values[1, 4] = 0.5
        values[1, 5] = -numpy.inf
        self.marks = os.path.join(self.directory, "marks.exr")
        vs.write_exr(self.marks, values, ["R", "G", "B"])
        # A checker of single pixels, 0 and 1: any zoomed-out view that samples instead of averaging shows a
        # false pattern.
        checker = numpy.indices((512, 512)).sum(axis=0) % 2
        self.checker = os.path.join(self.directory, "checker.exr")
        vs.write_exr(self.checker, numpy.repeat(checker[:, :, None], 3, axis=2), ["R", "G", "B"])

    def test_extreme_values_zoom_out_and_keys(self):
        with vs.Viewer(self.marks, self.checker) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.images().length == 2")
            driver.execute_script("tavikViewer.select(1); tavikViewer.setOptions({zoom: 8, center: [4, 2]})")
            white, grey = [255] * 3, [vs.srgb_code(0.5)] * 3
            for transform in ("srgb", "gamma", "raw"):
                driver.execute_script("tavikViewer.setOptions({transform: arguments[0]})", transform)
                settle(driver)
                got = {x: read_pixel(driver, x, 1)[:3] for x in (1, 2, 3, 5)}
                # inf and 1e12 as the brightest value, NaN marked (magenta), -inf black.
                self.assertEqual(got, {1: white, 2: white, 3: [255, 0, 255], 5: [0, 0, 0]}, transform)
            driver.execute_script("tavikViewer.setOptions({transform: 'srgb'})")
            settle(driver)
            self.assertEqual(read_pixel(driver, 4, 1)[:3], grey)

            driver.execute_script("tavikViewer.select(2)")
            # At 1:1 and above every pixel is its own value; below, the pixels it covers averaged.
            for zoom, want in [(1, None), (0.25, grey), (1 / 3, None), (0.125, grey)]:
                driver.execute_script("tavikViewer.setOptions({zoom: arguments[0], center: [256, 256]})", zoom)
                settle(driver)
                for x, y in [(100, 100), (101, 100), (257, 300), (400, 33)]:
                    got = read_pixel(driver, x, y)[:3]
                    if zoom >= 1:
                        self.assertEqual(got, white if (x + y) % 2 else [0, 0, 0], f"zoom {zoom} at {x},{y}")
                    elif want:
                        self.assertTrue(all(abs(g - w) <= 2 for g, w in zip(got, want)), f"zoom {zoom} at {x},{y}: {got}")
                    else:
                        # An odd footprint averages 4 of 9 or 5 of 9 pixels: between the two, never 0 or 255.
                        lo, hi = vs.srgb_code(4 / 9), vs.srgb_code(5 / 9)
                        self.assertTrue(all(lo - 2 <= g <= hi + 2 for g in got), f"zoom 1/3 at {x},{y}: {got}")

            # Keys go to the viewer after a menu or the slider was used, not to the control.
            for control, key, check in [("transform", "g", "s.channel == '1' && s.transform == 'srgb'"),
                                        ("exposure", "]", "s.exposure == 0.5"),
                                        ("channel", "c", "s.channel == 'rgb'")]:
                driver.execute_script("document.getElementById(arguments[0]).focus()", control)
                ActionChains(driver).send_keys(key).perform()
                got = driver.execute_script("const s = tavikViewer.state; return [" + check + ", s.channel, s.transform, s.exposure]")
                self.assertTrue(got[0], f"{key} after {control}: {got[1:]}")


def heat_code(t):
    """The page's heat ramp at t, as 8-bit codes: dark blue, blue, cyan, green, yellow, red."""
    keys = [(0, 0, 0.5), (0, 0, 1), (0, 1, 1), (0, 1, 0), (1, 1, 0), (1, 0, 0)]
    t = min(max(t, 0.0), 1.0) * 5
    k = min(int(t), 4)
    f = t - k
    return [round((keys[k][c] * (1 - f) + keys[k + 1][c] * f) * 255) for c in range(3)]


def numpy_histogram(values, low, high, bins=64):
    """What the page's histogram should hold for `values`: numpy's bins, then below, above and NaN."""
    values = numpy.asarray(values, numpy.float32).ravel()
    nan = numpy.isnan(values)
    finite = values[~nan]
    counts, _ = numpy.histogram(finite[(finite >= low) & (finite <= high)], bins=bins, range=(low, high))
    return counts.tolist(), int((finite < low).sum()), int((finite > high).sum()), int(nan.sum())


def page_histogram(driver):
    got = vs.wait_for(driver, "tavikViewer.histogram()")
    return [(bins, below, above, nan) for bins, below, above, nan in
            zip(got["bins"], got["below"], got["above"], got["nan"])], got


def close(got, want, tolerance=2):
    return all(abs(g - w) <= tolerance for g, w in zip(got, want))


class LookTest(unittest.TestCase):
    """False colour, the marks of values outside 0 to 1, auto-range of a data pass, alpha over a checker."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-look-")
        values = numpy.zeros((2, 8, 4), numpy.float32)
        values[:, :, 3] = 1
        values[0, 0, :3] = 0.5
        values[0, 1, :3] = (2.0, 0.5, 0.5)
        values[0, 2, :3] = (0.5, -0.5, 0.5)
        values[0, 3, :3] = (0.5, 0.5, numpy.nan)
        values[0, 4, :3] = (numpy.inf, 0.5, 0.5)
        values[0, 5, :3] = (0.5, -numpy.inf, 0.5)
        values[0, 6] = (0, 0, 0, 0)
        values[0, 7] = (0.25, 0.25, 0.25, 0.5)
        values[1, :, :3] = numpy.array([0.05, 0.3, 0.5, 0.7, 0.95, 0.1, 0.2, 0.4])[:, None]
        values[1, 5, :3] = (0.3, 0.1, 0.9)
        self.values = values
        self.colour = os.path.join(self.directory, "colour.exr")
        vs.write_exr(self.colour, values, ["R", "G", "B", "A"])
        subprocess.run(["oiiotool", self.colour, "--attrib", "comment", "lit by the key <b>&amp;</b>",
                        "--attrib:type=float", "stops", "1.5", "-o", self.colour], check=True)
        # A depth pass of 1 to 1000: plain white in the range 0 to 1.
        self.z = numpy.linspace(1, 1000, 40, dtype=numpy.float32).reshape(4, 10, 1)
        self.depth = os.path.join(self.directory, "depth.exr")
        vs.write_exr(self.depth, self.z, ["Z"])

    def test_false_colour_marks_auto_range_and_checker(self):
        with vs.Viewer(self.colour, self.depth) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.images().length == 2 && tavikViewer.images()[0].completeAt")
            driver.execute_script("tavikViewer.setOptions({zoom: 16, center: [4, 1]})")
            settle(driver)
            # Without marks, only NaN is marked; values above 1 clip to white, below 0 to black.
            self.assertEqual(read_pixel(driver, 3, 0)[:3], [255, 0, 255])
            self.assertEqual(read_pixel(driver, 1, 0)[:3], [255, vs.srgb_code(0.5), vs.srgb_code(0.5)])
            driver.execute_script("tavikViewer.setOptions({marks: true})")
            settle(driver)
            marks = {x: read_pixel(driver, x, 0)[:3] for x in range(6)}
            self.assertEqual(marks, {0: [vs.srgb_code(0.5)] * 3, 1: [255, 0, 0], 2: [0, 0, 255], 3: [255, 0, 255],
                                     4: [0, 255, 255], 5: [0, 255, 255]})
            # The marks judge the values, not what the exposure makes of them.
            driver.execute_script("tavikViewer.setOptions({exposure: 2})")
            settle(driver)
            self.assertEqual(read_pixel(driver, 0, 0)[:3], [255] * 3)
            driver.execute_script("tavikViewer.setOptions({exposure: 0, marks: false, look: 'false'})")
            settle(driver)
            for x in range(8):
                luminance = float(numpy.dot(self.values[1, x, :3].astype(numpy.float64), [0.2126, 0.7152, 0.0722]))
                got = read_pixel(driver, x, 1)[:3]
                self.assertTrue(close(got, heat_code(luminance)), f"false colour at {x},1 of {luminance}: {got}")
            # Region statistics leave NaN out of the figures and count it.
            driver.execute_script("tavikViewer.setRegion([0, 0, 7, 0])")
            stats = {c["name"]: c for c in vs.wait_for(driver, "tavikViewer.regionStats()")["channels"]}
            self.assertEqual(stats["B"]["nan"], 1)
            self.assertEqual(stats["B"]["max"], numpy.nanmax(self.values[0, :, 2]))
            self.assertEqual(stats["A"]["mean"], numpy.mean(self.values[0, :, 3], dtype=numpy.float64))
            rows = driver.execute_script(
                "return [...document.querySelectorAll('#regionTable tbody tr')].map(r => [...r.cells].map(c => c.textContent))")
            # inf stays in the figures: R's mean and max, G's mean and min.
            self.assertEqual([row[:4] for row in rows[:2]], [["R", "inf", "0", "inf"], ["G", "-inf", "-inf", "0.5"]])
            driver.execute_script("tavikViewer.setRegion(null)")
            # One channel alone: the heat of that channel.
            driver.execute_script("tavikViewer.setOptions({channel: 'B'})")
            settle(driver)
            self.assertTrue(close(read_pixel(driver, 5, 1)[:3], heat_code(0.9)))

            # The histogram of the one channel, then of the colour, against numpy's counts.
            for channel, indices, low, high in [("B", [2], 0, 1), ("rgb", [0, 1, 2], 0, 1), ("rgb", [0, 1, 2], -0.5, 1.5)]:
                driver.execute_script("tavikViewer.setOptions({channel: arguments[0], range: arguments[1]})", channel,
                                      None if (low, high) == (0, 1) else [low, high])
                got, raw = page_histogram(driver)
                self.assertEqual(raw["range"], [low, high])
                self.assertEqual(got, [tuple(numpy_histogram(self.values[:, :, c], low, high)) for c in indices],
                                 (channel, low, high))
            self.assertIn("NaN 1", driver.find_element("id", "histogramRange").text)
            driver.execute_script("tavikViewer.setOptions({range: null})")

            # Alpha over the checkerboard: transparent black shows the square's grey; half alpha adds half.
            driver.execute_script("tavikViewer.setOptions({look: 'values', channel: 'rgb', checker: true})")
            settle(driver)
            size, height = driver.execute_script("return [tavikViewer.checkerSize, document.getElementById('canvas').height]")
            for x, y, base, cover in [(6, 0, 0.0, 1.0), (7, 0, 0.25, 0.5), (0, 0, 0.5, 0.0)]:
                cx, cy = canvas_point(driver, x, y)
                square = (int(cx // size) + int((height - 1 - int(cy)) // size)) % 2
                grey = (0.18, 0.36)[square]
                self.assertEqual(read_pixel(driver, x, y)[:3], [vs.srgb_code(base + cover * grey)] * 3, (x, y))

            # The header panel: the file's metadata, markup shown as text.
            header = driver.execute_script(
                "return Object.fromEntries([...document.querySelectorAll('#header tr')].map("
                "r => [r.cells[0].textContent, r.cells[1].textContent]))")
            self.assertEqual(header.get("comment"), "lit by the key <b>&amp;</b>")
            self.assertEqual(float(header.get("stops")), 1.5)
            self.assertEqual(driver.execute_script("return document.querySelectorAll('#header b').length"), 0)

            # The depth pass: white at 0 to 1, its own range by auto-range.
            driver.execute_script("tavikViewer.select(2); tavikViewer.setOptions({checker: false, center: [5, 2]})")
            settle(driver)
            self.assertEqual(read_pixel(driver, 3, 1)[:3], [255] * 3)
            driver.execute_script("tavikViewer.setOptions({range: tavikViewer.autoRange()})")
            settle(driver)
            self.assertEqual(driver.execute_script("return tavikViewer.state.range"), [1, 1000])
            for x, y in [(0, 0), (3, 1), (7, 2), (9, 3)]:
                want = [vs.srgb_code((float(self.z[y, x, 0]) - 1) / 999)] * 3
                self.assertTrue(close(read_pixel(driver, x, y)[:3], want, 1), (x, y))
            self.assertEqual(driver.find_element("id", "rangeHigh").get_attribute("value"), "1000")
            vs.wait_for(driver, "!document.getElementById('header').textContent.includes('lit by the key')")


def pixel_values(path, width, height):
    """A float file's R, G and B, rows from the top, as oiiotool prints them."""
    dump = subprocess.run(["oiiotool", "--dumpdata", path], check=True, capture_output=True, text=True).stdout
    values = numpy.zeros((height, width, 3))
    for x, y, rgb in re.findall(r"Pixel \((\d+), (\d+)\):((?: \S+){3})", dump):
        values[int(y), int(x)] = [float(v) for v in rgb.split()[:3]]
    return values


def ocioconvert_view(config, values, display, view, directory, scene="linear"):
    """OpenColorIO's own ocioconvert: `view` of `display` for `values` (height x width x 3, scene-linear),
    as 8-bit codes."""
    source = os.path.join(directory, "scene.exr")
    output = os.path.join(directory, "viewed.exr")
    vs.write_exr(source, values, ["R", "G", "B"])
    environment = dict(os.environ, OCIO=config)
    subprocess.run(["ocioconvert", "--view", source, scene, output, display, view], check=True, env=environment,
                   capture_output=True)
    viewed = pixel_values(output, values.shape[1], values.shape[0])
    return numpy.rint(numpy.clip(viewed, 0, 1) * 255).astype(int)


def client_text_frame(text):
    """A text frame as a browser sends it: masked."""
    payload = text.encode()
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    key = os.urandom(4)
    return bytes([0x81]) + length + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class ColourViewTest(unittest.TestCase):
    """The colour configuration's displays and views on the page, against OpenColorIO's ocioconvert at a
    few pixels of an HDR image; the tone curves; names the configuration lacks."""

    # A configuration of the test's own: a gamma view and a log view.
    CONFIG = """ocio_profile_version: 2
roles:
  default: scene
  scene_linear: scene
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  screen:
    - !<View> {name: gamma, colorspace: gamma22}
    - !<View> {name: log, colorspace: log2}
    - !<View> {name: lost, colorspace: lost}
colorspaces:
  - !<ColorSpace>
    name: scene
  - !<ColorSpace>
    name: gamma22
    to_scene_reference: !<ExponentTransform> {value: 2.2}
  - !<ColorSpace>
    name: log2
    from_scene_reference: !<LogAffineTransform> {base: 2, log_side_slope: 0.0625, log_side_offset: 0.625, lin_side_offset: 0.00390625}
  - !<ColorSpace>
    name: lost
    from_scene_reference: !<FileTransform> {src: no-such-grade.cube}
"""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-colour-")
        # From black through the toe and mid-grey to well above white, greys and colours.
        self.values = numpy.array([
            [[0, 0, 0], [0.001, 0.002, 0.004], [0.01, 0.02, 0.05], [0.18, 0.18, 0.18], [0.5, 0.25, 0.1], [1, 1, 1]],
            [[2.5, 1.2, 0.7], [4, 8, 16], [0.002, 0.7, 1.5], [12, 0.5, 0.05], [100, 100, 100], [0.05, 3, 0.001]],
        ], numpy.float32)
        self.image = os.path.join(self.directory, "hdr.exr")
        vs.write_exr(self.image, self.values, ["R", "G", "B"])
        self.bundled = os.path.join(vs.binary_dir(), "share", "TavikImage", "ocio", "config.ocio")
        self.config = os.path.join(self.directory, "studio.ocio")
        with open(self.config, "w") as f:
            f.write(self.CONFIG)

    def shown_codes(self, driver):
        height, width, _ = self.values.shape
        codes = numpy.zeros((height, width, 3), int)
        for y in range(height):
            for x in range(width):
                driver.execute_script("tavikViewer.setOptions({center: [arguments[0] + 0.5, arguments[1] + 0.5]})", x, y)
                settle(driver)
                codes[y, x] = read_pixel(driver, x, y)[:3]
        return codes

    def show_view(self, driver, display, view, **options):
        driver.execute_script("tavikViewer.setOptions(Object.assign({transform: 'ocio', display: arguments[0], "
                              "view: arguments[1], zoom: 12}, arguments[2]))", display, view, options)
        vs.wait_for(driver, "tavikViewer.colour().ready")
        return self.shown_codes(driver)

    def assert_codes(self, got, want, what):
        worst = int(numpy.abs(got - want).max())
        self.assertLessEqual(worst, 2, f"{what}: {worst} codes off\npage:\n{got.tolist()}\nocioconvert:\n{want.tolist()}")

    def viewer_environment(self, config):
        environment = dict(os.environ)
        environment.pop("OCIO", None)
        if config:
            environment["OCIO"] = config
        return environment

    def test_views_of_the_bundled_configuration_match_ocioconvert(self):
        with vs.Viewer(self.image, env=self.viewer_environment(None)) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.colour().source && tavikViewer.images().length == 1")
            colour = driver.execute_script("return tavikViewer.colour()")
            self.assertEqual(colour["source"], "bundled")
            self.assertEqual(colour["scene"], "linear")
            self.assertEqual(colour["defaultDisplay"], "sRGB")
            self.assertEqual([(d["name"], d["views"], d["defaultView"]) for d in colour["displays"]],
                             [("sRGB", ["Standard", "Raw"], "Standard"), ("Rec709", ["Standard", "Raw"], "Standard")])
            # sRGB stays the page's first transform; the configuration's view is a choice beside it.
            self.assertEqual(driver.execute_script("return tavikViewer.state.transform"), "srgb")
            menus = driver.execute_script(
                "return ['ocioDisplay', 'ocioView'].map(id => [...document.getElementById(id).options].map(o => o.value))")
            self.assertEqual(menus, [["sRGB", "Rec709"], ["Standard", "Raw"]])
            for display, view in [("sRGB", "Standard"), ("Rec709", "Standard"), ("sRGB", "Raw")]:
                want = ocioconvert_view(self.bundled, self.values, display, view, self.directory)
                self.assert_codes(self.show_view(driver, display, view), want, f"{display} / {view}")
            # The exposure comes before the view: two stops down is the view of a quarter of the light.
            want = ocioconvert_view(self.bundled, self.values * 0.25, "Rec709", "Standard", self.directory)
            self.assert_codes(self.show_view(driver, "Rec709", "Standard", exposure=-2), want, "Rec709 at -2 stops")
            driver.execute_script("tavikViewer.setOptions({exposure: 0, view: 'Raw', center: [5.5, 1.5]})")
            vs.wait_for(driver, "tavikViewer.colour().ready")
            settle(driver)
            self.assertIn("Rec709 / Raw", driver.find_element("id", "status").text)
            # The readout still gives the file's own values.
            cx, cy = canvas_point(driver, 5, 1)
            canvas = driver.find_element("id", "canvas")
            left, top, dpr = driver.execute_script("return tavikViewer.canvasCss()")
            size = canvas.size
            ActionChains(driver).move_to_element_with_offset(
                canvas, int(cx / dpr - size["width"] / 2), int(cy / dpr - size["height"] / 2)).perform()
            text = vs.wait_for(driver, "document.getElementById('readout').textContent.includes('R = ') && "
                                       "document.getElementById('readout').textContent")
            self.assertIn("pixel x 5  y 1", text)
            values = dict(line.strip().split(" = ") for line in text.splitlines() if " = " in line)
            self.assertEqual({k: numpy.float32(v) for k, v in values.items()},
                             dict(zip("RGB", self.values[1, 5])))

    def test_views_of_an_ocio_configuration_and_tone_curves(self):
        with vs.Viewer(self.image, env=self.viewer_environment(self.config)) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.colour().source && tavikViewer.images().length == 1")
            colour = driver.execute_script("return tavikViewer.colour()")
            self.assertEqual((colour["source"], colour["scene"]), ("$OCIO", "scene"))
            self.assertEqual([(d["name"], d["views"]) for d in colour["displays"]],
                             [("screen", ["gamma", "log", "lost"])])
            # The display's default view comes with it.
            self.assertEqual((colour["display"], colour["view"]), ("screen", "gamma"))
            for view in ("gamma", "log"):
                want = ocioconvert_view(self.config, self.values, "screen", view, self.directory, scene="scene")
                self.assert_codes(self.show_view(driver, "screen", view), want, f"screen / {view}")

            # Tone curves bring the light into 0 to 1 before the transform: Reinhard of luminance ahead
            # of sRGB, filmic ahead of the log view (as ocioconvert sees the curve's output).
            luminance = self.values.astype(numpy.float64) @ numpy.array([0.2126, 0.7152, 0.0722])
            reinhard = self.values / (1 + luminance[:, :, None])
            driver.execute_script("tavikViewer.setOptions({transform: 'srgb', toneMap: 'reinhard'})")
            want = numpy.vectorize(vs.srgb_code)(reinhard)
            self.assert_codes(self.shown_codes(driver), want, "Reinhard then sRGB")
            x = self.values.astype(numpy.float64)
            filmic = numpy.clip((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0, 1).astype(numpy.float32)
            want = ocioconvert_view(self.config, filmic, "screen", "log", self.directory, scene="scene")
            self.assert_codes(self.show_view(driver, "screen", "log", toneMap="filmic"), want, "filmic then log")
            self.assertEqual(driver.find_element("id", "toneMap").get_attribute("value"), "filmic")

            # A view whose file is missing: OpenColorIO's reason reaches the page.
            driver.execute_script("tavikViewer.setOptions({view: 'lost'})")
            error = vs.wait_for(driver, "tavikViewer.colour().error")
            self.assertTrue(error.startswith('ColorAlgo::bakeView: OpenColorIO cannot convert "scene" to the view '
                                             '"lost" of "screen" ('), error)
            self.assertIn("no-such-grade.cube", error)

    def test_names_the_configuration_lacks_are_refused_and_the_page_goes_on(self):
        with vs.Viewer(self.image, env=self.viewer_environment(None)) as viewer:
            s, data = open_websocket(viewer)
            with s:
                hello = json.loads(server_frames(s, data, until=lambda frames: len(frames) >= 1)[0][1])
                self.assertEqual(hello["type"], "hello")
                self.assertEqual(hello["colour"]["defaultDisplay"], "sRGB")
                for request, error in [
                        ({"display": "sRGB", "view": "Nope"}, 'the display "sRGB" has no view "Nope".'),
                        ({"display": "Nope\n", "view": "Standard"}, 'has no display "Nope\\n".'),
                        ({"display": "../../etc/passwd", "view": "Standard"}, 'has no display "../../etc/passwd".')]:
                    s.sendall(client_text_frame(json.dumps(dict(request, type="lut"))))
                    frames = server_frames(s, deadline=20, until=lambda frames: any(
                        op == 1 and json.loads(p).get("type") == "lut" for op, p in frames))
                    answer = [json.loads(p) for op, p in frames if op == 1 and json.loads(p).get("type") == "lut"][0]
                    self.assertEqual((answer["display"], answer["view"]), (request["display"], request["view"]))
                    self.assertTrue(answer["error"].startswith("ColorAlgo::bakeView: "), answer)
                    self.assertTrue(answer["error"].endswith(error), answer)
                    self.assertFalse(any(op == 2 for op, _ in frames), "a cube came with the refusal")
                # Still open: a good request is answered with the cube, its size fixed by the viewer.
                s.sendall(client_text_frame(json.dumps({"type": "lut", "display": "Rec709", "view": "Standard",
                                                        "size": 4096})))
                frames = server_frames(s, deadline=30, until=lambda frames: any(op == 2 for op, _ in frames))
                texts = [json.loads(p) for op, p in frames if op == 1]
                self.assertEqual([(t["type"], t["size"], "error" in t) for t in texts], [("lut", 65, False)])
                cube = [p for op, p in frames if op == 2][0]
                self.assertEqual([int.from_bytes(cube[i:i + 4], "little") for i in (0, 4, 8)], [2, 65, 65 ** 3 * 3])
                self.assertEqual(len(cube), 16 + 65 ** 3 * 12)
                # Its first node is black and its last the BT.709 curve, carried on, at 256.
                self.assertEqual(numpy.frombuffer(cube[16:28], "<f4").tolist(), [0.0, 0.0, 0.0])
                for v in numpy.frombuffer(cube[-12:], "<f4"):
                    self.assertAlmostEqual(float(v), 1.099 * 256 ** 0.45 - 0.099, delta=1e-4)
            # Names that are no names close the connection, as other malformed requests do.
            for bad in [{"display": 5, "view": "Standard"}, {"display": "sRGB"}, {"display": "x" * 300, "view": "y"}]:
                s, data = open_websocket(viewer)
                with s:
                    s.sendall(client_text_frame(json.dumps(dict(bad, type="lut"))))
                    frames = server_frames(s, data, deadline=20)
                    self.assertEqual(frames[-1][0], 8, f"the connection stayed open after {bad}")
            self.assertIsNone(viewer.process.poll())

    def test_the_page_says_when_a_view_is_refused(self):
        with vs.Viewer(self.image, env=self.viewer_environment(None)) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.colour().source && tavikViewer.images().length == 1")
            driver.execute_script("tavikViewer.setOptions({transform: 'ocio', display: 'sRGB', view: 'Nope', zoom: 12, "
                                  "center: [3.5, 0.5]})")
            error = vs.wait_for(driver, "tavikViewer.colour().error")
            self.assertEqual(error, 'ColorAlgo::bakeView: the display "sRGB" has no view "Nope".')
            self.assertEqual(driver.find_element("id", "ocioStatus").text, error)
            # Until a view is baked the page draws sRGB, and it stays connected for the next choice.
            settle(driver)
            self.assertEqual(read_pixel(driver, 3, 0)[:3], [vs.srgb_code(0.18)] * 3)
            self.assertTrue(driver.execute_script("return tavikViewer.state.connected"))
            driver.find_element("id", "ocioView").send_keys("Raw")
            vs.wait_for(driver, "tavikViewer.colour().ready && tavikViewer.state.view == 'Raw'")
            settle(driver)
            self.assertEqual(read_pixel(driver, 3, 0)[:3], [round(0.18 * 255)] * 3)
            self.assertEqual(driver.find_element("id", "ocioStatus").text, "bundled colour configuration")


class LifecycleTest(unittest.TestCase):
    """Images replaced and removed, a page that outlives its viewer, and addresses other than 127.0.0.1."""

    def test_rerender_replaces_removal_and_reconnect_after_restart(self):
        directory = tempfile.mkdtemp(prefix="tavik-view-life-")
        state = os.path.join(directory, "view.json")
        picture = os.path.join(directory, "after.exr")
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.5,0.5,0.5", "16x8", "3", "-d", "float", "-o",
                        picture], check=True)
        with vs.browser() as driver:
            with vs.Viewer("--state-file", state) as viewer:
                port = viewer.port
                open_page(driver, viewer)
                for _ in range(2):
                    vs.render(viewer, "beauty", 32, 16, 16)
                # The second render of "beauty" took the place of the first.
                vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].id == 2 && "
                                    "tavikViewer.images()[0].completeAt")
                vs.render(viewer, "other", 32, 16, 16)
                vs.wait_for(driver, "tavikViewer.images().length == 2")
                driver.execute_script("tavikViewer.remove(2)")
                vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].name == 'other'")
                # The list is drawn again at the page's next frame.
                vs.wait_for(driver, "!document.getElementById('images').textContent.includes('beauty')")
                self.assertNotIn("beauty", driver.find_element("id", "images").text)
            vs.wait_for(driver, "!tavikViewer.state.connected")
            # Restarted on the same port: the page reconnects by itself and shows the new process's images.
            with vs.Viewer("--state-file", state, "--port", str(port), picture) as viewer:
                vs.wait_for(driver, "tavikViewer.state.connected && tavikViewer.images().length == 1 && "
                                    "tavikViewer.images()[0].name == 'after.exr'", timeout=30)
                self.assertEqual(driver.execute_script("return tavikViewer.state.a"), 1)

    def test_other_loopback_address_is_served(self):
        with vs.Viewer("--bind", "127.0.0.2") as viewer:
            self.assertTrue(viewer.url.startswith("http://127.0.0.2:"), viewer.url)
            with socket.create_connection(("127.0.0.2", viewer.port), timeout=10) as s:
                s.sendall(f"GET /?token={viewer.token} HTTP/1.1\r\nHost: {viewer.host}\r\nConnection: close\r\n\r\n".encode())
                reply = s.recv(4096).decode("latin-1")
            self.assertTrue(reply.startswith("HTTP/1.1 303"), reply[:80])


class ShowTest(unittest.TestCase):
    """show without imdisplay: the image goes to tavik-image view, every channel of it."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-show-")
        self.image = os.path.join(self.directory, "shown.exr")
        # RGBA and Z: a render's most common output, which a viewer stream of 1, 3 or 4 channels cannot carry.
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.25,0.5,0.75,1,0.4", "40x30", "5",
                        "--chnames", "R,G,B,A,Z", "-d", "float", "-o", self.image], check=True)
        self.env = dict(os.environ, TAVIK_VIEW_STATE=os.path.join(self.directory, "view.json"),
                        PATH="/usr/bin:/bin")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def check_shown(self, driver):
        vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].completeAt")
        info = driver.execute_script("return tavikViewer.images()[0]")
        self.assertEqual((info["name"], info["state"], info["channels"]),
                         ("shown.exr", "complete", ["R", "G", "B", "A", "Z"]))
        driver.execute_script("tavikViewer.setOptions({zoom: 4, center: [20.5, 15.5]})")
        settle(driver)
        got = read_pixel(driver, 20, 15)
        want = [vs.srgb_code(v) for v in (0.25, 0.5, 0.75)]
        self.assertTrue(all(abs(got[c] - want[c]) <= 1 for c in range(3)), f"{got} != {want}")
        # Z alone, picked from the channel menu.
        options = driver.execute_script("return [...document.getElementById('channel').options].map(o => o.text)")
        self.assertIn("Z", options)
        driver.execute_script("tavikViewer.setOptions({channel: 'Z'})")
        settle(driver)
        self.assertEqual(read_pixel(driver, 20, 15)[:3], [vs.srgb_code(0.4)] * 3)

    def test_show_reaches_a_running_viewer(self):
        with vs.Viewer(env=self.env) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            subprocess.run([vs.tool(), "show", self.image], env=self.env, check=True, timeout=120,
                           capture_output=True)
            self.check_shown(driver)
        # The viewer removed its file when it ended.
        self.assertFalse(os.path.exists(self.env["TAVIK_VIEW_STATE"]))

    def test_show_starts_a_viewer_when_none_runs(self):
        # Output read through pipes until they close, as `out=$(tavik-image show x.exr)` reads it: the
        # viewer that show starts must not hold them.
        shown = subprocess.run([vs.tool(), "show", self.image], env=self.env, capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        import json
        with open(self.env["TAVIK_VIEW_STATE"]) as f:
            state = json.load(f)
        try:
            self.assertIn("started a viewer", shown.stdout)
            url = [line.split()[2] for line in shown.stdout.splitlines() if line.startswith("viewer page:")][0]
            log = os.path.join(self.directory, "view.log")
            # The viewer's own output, the URL with its token among it, for this user alone.
            self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
            with open(log) as f:
                self.assertIn("viewer page: " + url, f.read())
            host = url.split("/")[2]
            token = url.split("token=")[1]
            viewer = type("V", (), {"port": int(host.split(":")[1]), "host": host, "token": token, "url": url})
            with vs.browser() as driver:
                open_page(driver, viewer)
                self.check_shown(driver)
        finally:
            os.kill(state["pid"], signal.SIGTERM)
        vs.wait_for_path_gone(self, self.env["TAVIK_VIEW_STATE"])


class ShowTrustTest(unittest.TestCase):
    """show hands images only to a viewer of this user's: a state file left behind by a viewer that has
    ended may name a process or a port that is now another user's."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-trust-")
        os.chmod(self.directory, 0o755)
        self.image = os.path.join(self.directory, "shown.exr")
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.25,0.5,0.75", "8x6", "3", "-d", "float",
                        "-o", self.image], check=True)
        os.chmod(self.image, 0o644)

    def show(self, pid, port, user=None):
        """Runs show with a state file naming `pid` and `port`; ends the viewer it starts instead."""
        state_dir = tempfile.mkdtemp(dir=self.directory)
        state = os.path.join(state_dir, "view.json")
        with open(state, "w") as f:
            f.write('{"displayPort": %d, "pid": %d}\n' % (port, pid))
        os.chmod(state, 0o600)
        preexec = None
        if user is not None:
            os.chown(state_dir, user, user)
            os.chown(state, user, user)

            def preexec():
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
            # Another user must reach the build: a checkout under a private folder (mode 0700) cannot be
            # run as one.
            folder = os.path.dirname(os.path.abspath(vs.tool()))
            while folder != "/":
                if not os.stat(folder).st_mode & 0o001:
                    self.skipTest(f"{folder} is closed to other users, so the tool cannot run as one")
                folder = os.path.dirname(folder)
        env = dict(os.environ, TAVIK_VIEW_STATE=state, PATH="/usr/bin:/bin")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        output = os.path.join(state_dir, "show.out")
        with open(output, "w") as out:
            shown = subprocess.run([vs.tool(), "show", self.image], env=env, stdout=out, stderr=out, timeout=120,
                                   preexec_fn=preexec)
        with open(output) as f:
            text = f.read()
        import json
        with open(state) as f:
            started = json.load(f)["pid"]
        if started != pid:
            os.kill(started, 15)
        return shown.returncode, text

    @staticmethod
    def connected(listener):
        listener.setblocking(False)
        try:
            listener.accept()[0].close()
            return True
        except BlockingIOError:
            return False

    def test_a_stale_state_file_hands_nothing_to_another_process(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]
            # 0 and -1 name groups of processes, which kill() "finds" always.
            for pid in (0, -1):
                code, text = self.show(pid, port)
                self.assertEqual(code, 0, text)
                self.assertIn("started a viewer", text)
                self.assertFalse(self.connected(listener), f"pid {pid}: the image went to the stale port")
            if os.geteuid() != 0:
                self.skipTest("another user's process and port need root to set up")
            nobody = 65534
            # A live process of this user's, but the port is another user's now.
            other = subprocess.Popen(["python3", "-c", "import socket, sys, time\n"
                                      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
                                      "print(s.getsockname()[1], flush=True); time.sleep(120)"],
                                     stdout=subprocess.PIPE, text=True, preexec_fn=lambda: os.setuid(nobody))
            try:
                other_port = int(other.stdout.readline())
                code, text = self.show(os.getpid(), other_port)
                self.assertEqual(code, 0, text)
                self.assertIn("started a viewer", text)
            finally:
                other.kill()
                other.wait()
                other.stdout.close()
            # Run as nobody: the file names a process of root's (kill() fails with EPERM) and root's port.
            code, text = self.show(1, port, user=nobody)
            self.assertEqual(code, 0, text)
            self.assertIn("started a viewer", text)
            self.assertFalse(self.connected(listener), "the image went to another user's port")


class DisplaySecretTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-secret-")
        self.image = os.path.join(self.directory, "sent.exr")
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.25,0.5,0.75", "8x6", "3", "-d", "float",
                        "-o", self.image], check=True)

    @staticmethod
    def secret_line(viewer):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = viewer.lines.get(timeout=30)
            if line is None:
                break
            m = re.match(r"display secret: ([0-9a-f]{64}) ", line)
            if m:
                return m.group(1)
        raise AssertionError("no secret was printed")

    def send(self, viewer, secret=None):
        env = dict(os.environ)
        env.pop("TAVIK_DISPLAY_SECRET", None)
        if secret is not None:
            env["TAVIK_DISPLAY_SECRET"] = secret
        return subprocess.run([vs.tool(), "send", self.image, "--host", "127.0.0.1", "--port",
                               str(viewer.display_port), "--handle", "secret"], env=env, capture_output=True,
                              text=True, timeout=120)

    def test_renders_need_the_printed_secret_when_asked_or_bound_beyond_loopback(self):
        state = os.path.join(self.directory, "view.json")
        refusal = "DisplayDriverServer : The open request does not carry the secret this server requires."
        for args in (["--display-secret"], ["--bind", "0.0.0.0"]):
            with vs.Viewer(*args, "--state-file", state) as viewer:
                secret = self.secret_line(viewer)
                for wrong in (None, "0" * 64, secret[:-1]):
                    sent = self.send(viewer, wrong)
                    self.assertEqual(sent.returncode, 2, sent.stderr)
                    self.assertIn(refusal, sent.stderr)
                sent = self.send(viewer, secret)
                self.assertEqual(sent.returncode, 0, sent.stderr)
                # tavik-imdisplay finds it beside the port, in a file only this user reads.
                import json
                with open(state) as f:
                    self.assertEqual(json.load(f)["displaySecret"], secret)
                self.assertEqual(os.stat(state).st_mode & 0o077, 0)
        # On loopback it is not required unless asked for.
        with vs.Viewer("--state-file", state) as viewer:
            sent = self.send(viewer)
            self.assertEqual(sent.returncode, 0, sent.stderr)


def http_request(viewer, lines, body=b""):
    with socket.create_connection(("127.0.0.1", viewer.port), timeout=10) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            head, separator, rest = data.partition(b"\r\n\r\n")
            if not separator:
                continue
            if data.startswith(b"HTTP/1.1 101"):
                break
            # The whole body, which may come in several reads; without a length, until the server closes.
            length = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
            if length and len(rest) >= int(length.group(1)):
                break
    return data.decode("latin-1")


def websocket_handshake(viewer, origin, cookie=True, host=None):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET /ws HTTP/1.1", f"Host: {host or viewer.host}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    if cookie:
        lines.append(f"Cookie: tavik_view_token={viewer.token}")
    return lines


class AccessTest(unittest.TestCase):
    def test_requests_without_the_token_are_refused(self):
        with vs.Viewer() as viewer:
            host = f"Host: {viewer.host}"
            for target, extra in [("/", []), ("/viewer.js", []), ("/?token=" + "0" * 64, []),
                                  ("/", ["Cookie: tavik_view_token=" + viewer.token[:-1] + ("1" if viewer.token[-1] == "0" else "0")]),
                                  ("/?token=" + viewer.token[:32], [])]:
                reply = http_request(viewer, [f"GET {target} HTTP/1.1", host, "Connection: close", *extra])
                self.assertTrue(reply.startswith("HTTP/1.1 403"), f"{target} {extra}: {reply[:80]}")
                self.assertNotIn("tavikViewer", reply)
            # The token gives the cookie and a redirect that drops it from the address.
            reply = http_request(viewer, [f"GET /?token={viewer.token} HTTP/1.1", host, "Connection: close"])
            self.assertTrue(reply.startswith("HTTP/1.1 303"), reply[:80])
            self.assertIn(f"Set-Cookie: tavik_view_token={viewer.token}; HttpOnly; SameSite=Strict; Path=/", reply)
            reply = http_request(viewer, ["GET /viewer.js HTTP/1.1", host, "Connection: close",
                                          f"Cookie: tavik_view_token={viewer.token}"])
            self.assertTrue(reply.startswith("HTTP/1.1 200"), reply[:80])
            self.assertIn("tavikViewer", reply)
            # A name that is not this machine's (DNS rebinding) is refused even with the cookie.
            reply = http_request(viewer, ["GET / HTTP/1.1", f"Host: attacker.example:{viewer.port}", "Connection: close",
                                          f"Cookie: tavik_view_token={viewer.token}"])
            self.assertTrue(reply.startswith("HTTP/1.1 403"), reply[:80])
            # The host is the text before an optional port, in any letter case, named once.
            for hosts, status in [([f"Host: 127.0.0.1:{viewer.port}@attacker.example"], "403"),
                                  ([f"Host: 127.0.0.1:{viewer.port}/x"], "403"),
                                  (["Host: 127.0.0.1:"], "403"),
                                  (["Host: [::1"], "403"),
                                  ([host, "Host: attacker.example"], "403"),
                                  ([host, host], "403"),
                                  ([], "403"),
                                  ([f"Host: LOCALHOST:{viewer.port}"], "200"),
                                  (["Host: LocalHost"], "200"),
                                  ([f"Host: [::1]:{viewer.port}"], "200")]:
                reply = http_request(viewer, ["GET / HTTP/1.1", *hosts, "Connection: close",
                                              f"Cookie: tavik_view_token={viewer.token}"])
                self.assertTrue(reply.startswith("HTTP/1.1 " + status), f"{hosts}: {reply[:80]}")
            # Nothing of the file system is served.
            reply = http_request(viewer, ["GET /../../etc/passwd HTTP/1.1", host, "Connection: close",
                                          f"Cookie: tavik_view_token={viewer.token}"])
            self.assertTrue(reply.startswith("HTTP/1.1 404"), reply[:80])

    def test_websocket_from_a_foreign_origin_is_refused(self):
        with vs.Viewer() as viewer:
            for origin, cookie in [("http://attacker.example", True), (None, True), (f"http://{viewer.host}", False),
                                   (f"http://localhost:{viewer.port + 1}", True)]:
                reply = http_request(viewer, websocket_handshake(viewer, origin, cookie))
                self.assertTrue(reply.startswith("HTTP/1.1 403"), f"{origin} {cookie}: {reply[:80]}")
            reply = http_request(viewer, websocket_handshake(viewer, f"http://{viewer.host}"))
            self.assertTrue(reply.startswith("HTTP/1.1 101"), reply[:200])

    def test_malformed_requests_and_frames_close_the_connection(self):
        with vs.Viewer() as viewer:
            reply = http_request(viewer, ["GARBAGE\x01 / HTTP/9.9"])
            self.assertTrue(reply.startswith("HTTP/1.1 400"), reply[:80])
            reply = http_request(viewer, ["GET / HTTP/1.1", f"Host: {viewer.host}", "X-Filler: " + "x" * 20000])
            self.assertTrue(reply.startswith("HTTP/1.1 400"), reply[:80])
            reply = http_request(viewer, ["POST / HTTP/1.1", f"Host: {viewer.host}", "Content-Length: 5",
                                          f"Cookie: tavik_view_token={viewer.token}"], b"hello")
            self.assertTrue(reply.startswith("HTTP/1.1 400"), reply[:80])

            def websocket():
                s = socket.create_connection(("127.0.0.1", viewer.port), timeout=10)
                s.sendall(("\r\n".join(websocket_handshake(viewer, f"http://{viewer.host}")) + "\r\n\r\n").encode())
                reply = b""
                while b"\r\n\r\n" not in reply:
                    reply += s.recv(4096)
                self.assertTrue(reply.startswith(b"HTTP/1.1 101"))
                return s

            def closed(s):
                """Reads until the server closes; true when it did within the time-out."""
                deadline = time.monotonic() + 20
                try:
                    while time.monotonic() < deadline:
                        if not s.recv(65536):
                            return True
                except (ConnectionResetError, socket.timeout):
                    return True
                return False

            def frame(opcode, payload, mask=True, rsv=0):
                head = bytes([0x80 | rsv | opcode])
                n = len(payload)
                length = bytes([n]) if n < 126 else bytes([126]) + n.to_bytes(2, "big") if n < 65536 \
                    else bytes([127]) + n.to_bytes(8, "big")
                if not mask:
                    return head + length + payload
                key = os.urandom(4)
                return head + bytes([length[0] | 0x80]) + length[1:] + key + \
                    bytes(b ^ key[i % 4] for i, b in enumerate(payload))

            for bad in [frame(1, b'{"type":"subscribe","id":1}', mask=False),  # clients must mask
                        frame(1, b"x", rsv=0x40),                               # no extension was agreed
                        frame(1, b"x" * 5000),                                  # above the message cap
                        frame(1, b"not json"),
                        frame(1, b'{"type":"readFile","path":"/etc/passwd"}'),
                        frame(1, b'{"type":"diff","a":1,"b":-2}'),
                        frame(2, b"\x00\x01")]:
                s = websocket()
                s.sendall(bad)
                self.assertTrue(closed(s), f"the connection stayed open after {bad[:12]!r}")
                s.close()
            # Endless empty continuation frames make no message, yet cost the server a frame each.
            s = websocket()
            key = os.urandom(4)
            start = bytes([0x01, 0x80]) + key
            empty = bytes([0x00, 0x80]) + key
            try:
                s.sendall(start)
                for _ in range(40):
                    s.sendall(empty * 4096)
            except (BrokenPipeError, ConnectionResetError):
                pass
            # The server ends it (a read that times out is no proof here).
            s.settimeout(1)
            ended = False
            deadline = time.monotonic() + 20
            while not ended and time.monotonic() < deadline:
                try:
                    ended = not s.recv(65536)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    ended = True
            self.assertTrue(ended, "the connection stayed open through endless empty frames")
            s.close()
            # The viewer survived all of it.
            self.assertIsNone(viewer.process.poll())
            reply = http_request(viewer, ["GET / HTTP/1.1", f"Host: {viewer.host}", "Connection: close",
                                          f"Cookie: tavik_view_token={viewer.token}"])
            self.assertTrue(reply.startswith("HTTP/1.1 200"), reply[:80])



def open_websocket(viewer):
    """A page's WebSocket, as raw bytes on a socket: the handshake done, the server's frames unread."""
    s = socket.create_connection(("127.0.0.1", viewer.port), timeout=10)
    s.sendall(("\r\n".join(websocket_handshake(viewer, f"http://{viewer.host}")) + "\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        reply += s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 101"), reply[:80]
    return s, reply.partition(b"\r\n\r\n")[2]


def server_frames(s, data=b"", deadline=20, until=None):
    """The frames the server sends, as (opcode, payload), until it closes the connection (or until
    `until(frames)` holds)."""
    end = time.monotonic() + deadline
    frames = []
    while time.monotonic() < end:
        while len(data) >= 2:
            n = data[1] & 0x7f
            at = 2
            if n == 126:
                n, at = int.from_bytes(data[2:4], "big"), 4
            elif n == 127:
                n, at = int.from_bytes(data[2:10], "big"), 10
            if len(data) < at + n:
                break
            frames.append((data[0] & 0x0f, data[at:at + n]))
            data = data[at + n:]
            if frames[-1][0] == 8:
                # Answered as a browser answers it, masked and with the same code.
                s.sendall(bytes([0x88, 0x80 | len(frames[-1][1][:2])]) + b"\0\0\0\0" + frames[-1][1][:2])
        if until and until(frames):
            break
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return frames


def page_messages(viewer, count):
    """The first `count` JSON texts that a newly connected page receives."""
    s, data = open_websocket(viewer)
    with s:
        frames = server_frames(s, data, until=lambda frames: len(frames) >= count)
    return [json.loads(payload) for opcode, payload in frames if opcode == 1][:count]


class Page:
    """A page's WebSocket as raw bytes on a socket, read one frame at a time. A small receive buffer (set
    before connecting) keeps the system from taking in much of what the viewer sends a page that does
    not read."""

    def __init__(self, viewer, receive_buffer=None):
        self.socket = socket.socket()
        if receive_buffer:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.socket.settimeout(30)
        self.socket.connect(("127.0.0.1", viewer.port))
        self.socket.sendall(("\r\n".join(websocket_handshake(viewer, f"http://{viewer.host}")) + "\r\n\r\n").encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.socket.recv(4096)
            assert chunk, "the viewer closed the connection before the handshake's answer"
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 101"), reply[:80]
        self.data = bytearray(reply.partition(b"\r\n\r\n")[2])

    def send(self, request):
        payload = json.dumps(request).encode()
        assert len(payload) < 126
        key = os.urandom(4)
        self.socket.sendall(bytes([0x81, 0x80 | len(payload)]) + key +
                            bytes(b ^ key[i % 4] for i, b in enumerate(payload)))

    def frame(self, with_fin=False):
        """The next (opcode, payload), or None once the connection has ended; with_fin adds whether the
        frame ends its message."""
        while True:
            if len(self.data) >= 2:
                n, at = self.data[1] & 0x7f, 2
                if n == 126:
                    n, at = int.from_bytes(self.data[2:4], "big"), 4
                elif n == 127:
                    n, at = int.from_bytes(self.data[2:10], "big"), 10
                if len(self.data) >= at + n:
                    frame = (self.data[0] & 0x0f, bytes(self.data[at:at + n]))
                    fin = bool(self.data[0] & 0x80)
                    del self.data[:at + n]
                    return frame + (fin,) if with_fin else frame
            try:
                chunk = self.socket.recv(1 << 20)
            except (ConnectionResetError, socket.timeout):
                return None
            if not chunk:
                return None
            self.data += chunk

    def message(self):
        """The next whole (opcode, payload), its continuation frames joined; None once the connection has
        ended. Control frames come as they are."""
        opcode, parts = None, []
        while True:
            frame = self.frame(with_fin=True)
            if frame is None:
                return None
            kind, payload, fin = frame
            if kind >= 8:
                return kind, payload
            opcode = kind if kind else opcode
            parts.append(payload)
            if fin:
                return opcode, b"".join(parts)

    def close(self):
        self.socket.close()


class ImageOnPage:
    """An image as a page assembles it from the bucket messages it is sent (each a 40-byte header of
    little-endian 32-bit numbers, then the box's pixels, every channel of a pixel in turn)."""

    def __init__(self, info):
        x0, y0, x1, y1 = info["dataWindow"]
        self.min = (x0, y0)
        self.channels = info["channels"]
        self.pixels = numpy.zeros((y1 - y0 + 1, x1 - x0 + 1, len(self.channels)), numpy.float32)

    def take(self, message):
        """Takes a message of plain records or (inflated, if the page was sent it compressed) of planes
        records: for each channel the first bytes of its values, then their second bytes, and so on."""
        at = 0
        while at < len(message):
            kind, _, x0, y0, x1, y1, count = numpy.frombuffer(message, "<i4", 7, at)
            assert kind in (1, 4) and count == len(self.channels), (kind, count)
            shape = (y1 - y0 + 1, x1 - x0 + 1, count)
            size = shape[0] * shape[1] * count
            if kind == 1:
                values = numpy.frombuffer(message, "<f4", size, at + 40).reshape(shape)
            else:
                planes = numpy.frombuffer(message, numpy.uint8, 4 * size, at + 40).reshape(count, 4, -1)
                values = planes.transpose(2, 0, 1).copy().view("<f4").reshape(shape)
            self.pixels[y0 - self.min[1]:y1 - self.min[1] + 1, x0 - self.min[0]:x1 - self.min[0] + 1] = values
            at += 40 + values.nbytes

    def expected(self):
        """The renderer helper's image, its channels in the page's order."""
        height, width, _ = self.pixels.shape
        y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float64)
        by_name = {"R": (x + 0.5) / width, "G": (y + 0.5) / height, "B": ((7 * x + 13 * y) % 32) / 64.0,
                   "A": numpy.ones_like(x)}
        return numpy.stack([by_name[c] for c in self.channels], axis=-1).astype(numpy.float32)


def cpu_seconds(pid):
    """The user and system time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no VmRSS")


def eventually(condition, message, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.05)


class PartsTest(unittest.TestCase):
    def test_every_part_of_a_multi_part_file_is_listed(self):
        directory = tempfile.mkdtemp(prefix="tavik-view-parts-")
        parts = []
        for k, (name, channels) in enumerate([("beauty", "R,G,B"), ("depth", "Z")]):
            part = os.path.join(directory, f"{name}.exr")
            count = len(channels.split(","))
            subprocess.run(["oiiotool", "--pattern", f"constant:color={','.join(['0.5'] * count)}", "8x4", str(count),
                            "--chnames", channels, "--attrib", "oiio:subimagename", name, "-d", "float", "-o", part],
                           check=True)
            parts.append(part)
        multi = os.path.join(directory, "multi.exr")
        subprocess.run(["oiiotool", *parts, "--siappend", "-o", multi], check=True)
        with vs.Viewer(multi) as viewer:
            images = [m for m in page_messages(viewer, 3) if m["type"] == "image"]
        self.assertEqual([(m["name"], m["channels"]) for m in images],
                         [("multi.exr part 0: beauty", ["B", "G", "R"]), ("multi.exr part 1: depth", ["Z"])])


def drop_files(driver, files):
    """Drops files made in the page from (name, bytes) on the canvas, as a drag from the desktop does."""
    driver.execute_script("""
        const transfer = new DataTransfer();
        for (const [name, data] of arguments[0]) {
          transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
        }
        document.getElementById('canvas').dispatchEvent(
          new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        """, [[name, base64.b64encode(data).decode()] for name, data in files])


def readout_values(driver, x, y):
    """The pixel readout's values of A at image pixel (x, y), by name."""
    cx, cy = canvas_point(driver, x, y)
    driver.execute_script("tavikViewer.state.pointer = [arguments[0], arguments[1]]; tavikViewer.setOptions({})", cx, cy)
    text = vs.wait_for(driver, f"document.getElementById('readout').textContent.includes('pixel x {x}  y {y}') && "
                               "document.getElementById('readout').textContent.includes(' = ') && "
                               "document.getElementById('readout').textContent")
    a = text.split("\nB: ")[0]
    return dict(line.strip().split(" = ") for line in a.splitlines() if " = " in line)


def post(viewer, target, body=b"", origin=True, cookie=True, length=None):
    """A POST as the page sends it (its cookie and origin), over a raw socket; the reply's status and body."""
    lines = [f"POST {target} HTTP/1.1", f"Host: {viewer.host}", "Connection: close",
             f"Content-Length: {len(body) if length is None else length}"]
    if origin:
        lines.append(f"Origin: http://{viewer.host}")
    if cookie:
        lines.append(f"Cookie: tavik_view_token={viewer.token}")
    reply = http_request(viewer, lines, body)
    return int(reply.split()[1]), reply.partition("\r\n\r\n")[2].strip()


class OpenFilesTest(unittest.TestCase):
    """Files the page opens: dropped on it (uploaded), and listed from the viewer's directories."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-open-")
        ys, xs = numpy.mgrid[0:3, 0:4]
        self.values = numpy.stack([xs * 0.125 + 0.0625, ys * 0.25 + 0.03125, numpy.full(xs.shape, 0.75)],
                                  axis=2).astype(numpy.float32)
        self.small = os.path.join(self.directory, "small.exr")
        vs.write_exr(self.small, self.values, ["R", "G", "B"])
        with open(self.small, "rb") as f:
            self.small_bytes = f.read()

    def check_readout(self, driver, values, x, y):
        driver.execute_script("tavikViewer.setOptions({zoom: 16, center: [arguments[0] + 0.5, arguments[1] + 0.5]})", x, y)
        settle(driver)
        got = readout_values(driver, x, y)
        self.assertEqual({k: numpy.float32(v) for k, v in got.items()},
                         {name: values[y, x, c] for c, name in enumerate("RGB")}, f"pixel {x},{y}")

    def test_drop_opens_an_image_and_refuses_what_is_not_one(self):
        with vs.Viewer("--max-image-memory", "1") as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            # The page knows the viewer's limit once it has its (here empty) list of files.
            vs.wait_for(driver, "tavikViewer.files() !== null")
            # The name is only the entry's name: any directories in it are dropped, never followed.
            drop_files(driver, [("../../dropped.exr", self.small_bytes)])
            vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].completeAt")
            info = driver.execute_script("return tavikViewer.images()[0]")
            self.assertEqual((info["name"], info["kind"], info["channels"]), ("dropped.exr", "file", ["R", "G", "B"]))
            self.assertEqual(driver.find_element("id", "fileMessage").text, "opened ../../dropped.exr")
            self.check_readout(driver, self.values, 3, 2)
            self.check_readout(driver, self.values, 1, 0)

            for name, data, says in [
                    # Beyond --max-image-memory: told before anything is sent.
                    ("big.exr", bytes(2 << 20), "holds 2097152 bytes, more than the viewer takes (1048576 bytes, "
                                                "its --max-image-memory)."),
                    # Not an image, whatever its name says: the reader's own refusal.
                    ("notes.exr", b"just some text\n" * 10, 'Failed to open file "notes.exr".'),
                    ("damaged.exr", self.small_bytes[:len(self.small_bytes) // 2], 'notes'),
                    ("README", self.small_bytes, '"README" has no extension that names a file format.')]:
                with self.subTest(name=name):
                    driver.execute_script("document.getElementById('fileMessage').textContent = ''")
                    drop_files(driver, [(name, data)])
                    text = vs.wait_for(driver, "document.getElementById('fileMessage').className == 'bad' && "
                                               "document.getElementById('fileMessage').textContent")
                    self.assertTrue(text.startswith(f"{name} not opened: "), text)
                    if says != "notes":
                        self.assertIn(says, text)
                    self.assertNotIn("tavik-image-view-", text, "the private file's path shows")
            self.assertEqual(len(driver.execute_script("return tavikViewer.images()")), 1)

            # The viewer's own refusals, for a page that does not check first and for other senders.
            status, text = post(viewer, "/upload?name=big.exr", length=2 << 20)
            self.assertEqual((status, text), (413, 'FileShelf: "big.exr" holds 2097152 bytes, more than the viewer '
                                                   'takes (1048576 bytes, its --max-image-memory).'))
            for origin, cookie in [(False, True), (True, False)]:
                status, _ = post(viewer, "/upload?name=x.exr", self.small_bytes, origin=origin, cookie=cookie)
                self.assertEqual(status, 403, f"origin {origin}, cookie {cookie}")
            reply = http_request(viewer, [f"POST /upload?name=x.exr&token={viewer.token} HTTP/1.1", f"Host: {viewer.host}",
                                          "Connection: close", f"Content-Length: {len(self.small_bytes)}",
                                          "Origin: http://attacker.example"], self.small_bytes)
            self.assertTrue(reply.startswith("HTTP/1.1 403"), reply[:80])
            self.assertEqual(len(driver.execute_script("return tavikViewer.images()")), 1)
            # No private file is left behind.
            left = [n for n in os.listdir(tempfile.gettempdir()) if n.startswith("tavik-image-view-") and
                    os.path.isdir(os.path.join(tempfile.gettempdir(), n)) and
                    any(f.startswith("upload-") for f in os.listdir(os.path.join(tempfile.gettempdir(), n)))]
            self.assertEqual(left, [])

    def test_an_upload_past_the_limit_sent_whole_is_answered_413(self):
        # A sender that sends its whole body before it reads (as a browser does) gets the refusal, not a
        # connection reset halfway through the body, for each way an upload is refused before it is read.
        size = 32 << 20
        with vs.Viewer("--max-image-memory", "1") as viewer:
            for name, origin, status in [("big.exr", True, 413), ("foreign.exr", False, 403)]:
                with self.subTest(name=name):
                    lines = [f"POST /upload?name={name} HTTP/1.1", f"Host: {viewer.host}", "Connection: close",
                             f"Content-Length: {size}", f"Cookie: tavik_view_token={viewer.token}"]
                    if origin:
                        lines.append(f"Origin: http://{viewer.host}")
                    with socket.create_connection(("127.0.0.1", viewer.port), timeout=30) as s:
                        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
                        chunk = bytes(1 << 20)
                        for _ in range(size // len(chunk)):
                            s.sendall(chunk)
                        reply = b""
                        while True:
                            part = s.recv(65536)
                            if not part:
                                break
                            reply += part
                    self.assertTrue(reply.startswith(f"HTTP/1.1 {status}".encode()), reply[:80])
            # The viewer still answers.
            self.assertEqual(post(viewer, "/upload?name=x.exr", self.small_bytes)[0], 200)

    def test_directory_list_opens_only_its_own_files(self):
        listed = os.path.join(self.directory, "listed")
        os.makedirs(os.path.join(listed, "sub"))
        other = self.values[::-1, ::-1].copy()
        vs.write_exr(os.path.join(listed, "b.exr"), other, ["R", "G", "B"])
        vs.write_exr(os.path.join(listed, "a.exr"), self.values, ["R", "G", "B"])
        vs.write_exr(os.path.join(listed, "sub", "deeper.exr"), self.values, ["R", "G", "B"])
        with open(os.path.join(listed, "notes.txt"), "w") as f:
            f.write("not an image\n")
        # A link to nothing is passed over, not the directory.
        os.symlink(os.path.join(self.directory, "gone.exr"), os.path.join(listed, "broken.exr"))
        with vs.Viewer(listed) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            files = vs.wait_for(driver, "tavikViewer.files()")
            # The readable images of the directory itself, by name; not its subdirectories.
            self.assertEqual([(f["index"], f["name"]) for f in files], [(0, "a.exr"), (1, "b.exr")])
            self.assertEqual([li.text for li in driver.find_elements("css selector", "#files li")], ["a.exr", "b.exr"])
            self.assertEqual(driver.execute_script("return tavikViewer.images()"), [])
            driver.find_elements("css selector", "#files li")[1].click()
            vs.wait_for(driver, "tavikViewer.images().length == 1 && tavikViewer.images()[0].completeAt")
            self.assertEqual(driver.execute_script("return tavikViewer.images()[0].name"), "b.exr")
            self.check_readout(driver, other, 0, 0)
            self.check_readout(driver, other, 2, 1)

            # Only what the list holds opens, by its place or its exact name; nothing is joined to a path.
            for target in ["/open?name=..%2Fsmall.exr", "/open?name=" + self.small.replace("/", "%2F"),
                           "/open?name=sub%2Fdeeper.exr", "/open?name=notes.txt", "/open?name=A.EXR",
                           "/open?index=2", "/open?index=-1", "/open?index=1x", "/open?index=99999999999",
                           "/open?index=..%2F0", "/open"]:
                with self.subTest(target=target):
                    status, text = post(viewer, target)
                    self.assertEqual(status, 404, text)
                    self.assertTrue(text.startswith("FileShelf: the viewer lists no file "), text)
            status, text = post(viewer, "/open?name=a.exr", origin=False)
            self.assertEqual(status, 403)
            reply = http_request(viewer, ["GET /open?index=0 HTTP/1.1", f"Host: {viewer.host}", "Connection: close",
                                          f"Cookie: tavik_view_token={viewer.token}"])
            self.assertTrue(reply.startswith("HTTP/1.1 405"), reply[:80])
            self.assertEqual(len(driver.execute_script("return tavikViewer.images()")), 1)
            status, text = post(viewer, "/open?name=a.exr")
            self.assertEqual(status, 200, text)
            vs.wait_for(driver, "tavikViewer.images().length == 2 && tavikViewer.images()[1].name == 'a.exr'")


class FlipbookTest(unittest.TestCase):
    """A frame sequence on the command line, shown as one entry with a frame slider."""

    FRAMES = [1001, 1002, 1003]

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tavik-view-flipbook-")
        ys, xs = numpy.mgrid[0:6, 0:10]
        self.values = {}
        for k, frame in enumerate(self.FRAMES):
            self.values[frame] = numpy.stack([numpy.full(xs.shape, 0.125 * (k + 1)), xs / 16 + k / 64,
                                              numpy.full(xs.shape, 0.5)], axis=2).astype(numpy.float32)
            vs.write_exr(os.path.join(self.directory, f"plate.{frame}.exr"), self.values[frame], ["R", "G", "B"])
        # Not of the sequence: another padding, another name.
        vs.write_exr(os.path.join(self.directory, "plate.01004.exr"), self.values[1001], ["R", "G", "B"])
        vs.write_exr(os.path.join(self.directory, "plates.1004.exr"), self.values[1001], ["R", "G", "B"])

    def test_every_pattern_names_the_frames_on_disk(self):
        for pattern in ["plate.####.exr", "plate.%04d.exr", "plate.@@@@.exr"]:
            with self.subTest(pattern=pattern):
                with vs.Viewer(os.path.join(self.directory, pattern)) as viewer:
                    images = [m for m in page_messages(viewer, 4) if m["type"] == "image"]
                self.assertEqual([(m["name"], m["sequence"]["frame"], m["sequence"]["index"], m["sequence"]["count"],
                                   m["sequence"]["name"]) for m in images],
                                 [(f"plate.{f}.exr", f, k, 3, pattern) for k, f in enumerate(self.FRAMES)])
        # The frames are the viewer's to take, not a command to run once per frame.
        run = subprocess.run([vs.tool(), "view", "--frames", "1001-1002", os.path.join(self.directory, "plate.####.exr")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertIn("--frames is for commands run once per frame; view takes the frames on disk itself", run.stderr)
        run = subprocess.run([vs.tool(), "view", "--max-images", "2", os.path.join(self.directory, "plate.####.exr")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertIn("has 3 frames on disk, more than --max-images 2", run.stderr)

    def test_three_frames_step_and_play_keeping_the_view(self):
        with vs.Viewer(os.path.join(self.directory, "plate.####.exr")) as viewer, vs.browser() as driver:
            open_page(driver, viewer)
            vs.wait_for(driver, "tavikViewer.frames() && tavikViewer.frames().ready.every((r) => r)")
            # One entry in the list for the three frames.
            self.assertEqual(len(driver.execute_script("return tavikViewer.listed()")), 1)
            self.assertIn("plate.####.exr", driver.find_element("id", "images").text)
            self.assertIn("flipbook of 3 frames, 1001 to 1003", driver.find_element("id", "images").text)
            self.assertTrue(driver.find_element("id", "frameSlider").is_displayed())
            driver.execute_script("tavikViewer.setOptions({zoom: 12, center: [3.5, 2.5], transform: 'raw', channel: 'G', exposure: 1})")
            settle(driver)
            view = "const s = tavikViewer.state; return [s.zoom, s.center, s.transform, s.channel, s.exposure]"
            before = driver.execute_script(view)

            def shown(frame, k):
                vs.wait_for(driver, f"tavikViewer.frames().current == {frame}")
                # The controls follow at the page's next frame, not as the frame changes.
                vs.wait_for(driver, f"document.getElementById('frameNumber').textContent == 'frame {frame} ({k + 1} of 3)'",
                            timeout=5)
                self.assertEqual(driver.find_element("id", "frameNumber").text, f"frame {frame} ({k + 1} of 3)")
                self.assertEqual(driver.execute_script("return document.getElementById('frameSlider').value"), str(k))
                for x, y in [(3, 2), (9, 5)]:
                    got = readout_values(driver, x, y)
                    self.assertEqual({n: numpy.float32(v) for n, v in got.items()},
                                     {n: self.values[frame][y, x, c] for c, n in enumerate("RGB")}, f"frame {frame}")
                # Drawn: raw G at exposure +1, the frame's own value.
                driver.execute_script("tavikViewer.setOptions({center: [3.5, 2.5]})")
                settle(driver)
                want = round(min(1.0, float(self.values[frame][2, 3, 1]) * 2) * 255)
                self.assertLessEqual(abs(read_pixel(driver, 3, 2)[0] - want), 1, f"frame {frame}")
                self.assertEqual(driver.execute_script(view), before, f"the view changed at frame {frame}")

            shown(1001, 0)
            body = driver.find_element("tag name", "body")
            # "." and "," step, round from the last frame to the first.
            for key, frame, k in [(".", 1002, 1), (".", 1003, 2), (".", 1001, 0), (",", 1003, 2), (",", 1002, 1)]:
                ActionChains(driver).send_keys_to_element(body, key).perform()
                shown(frame, k)
            # The slider.
            driver.execute_script("const s = document.getElementById('frameSlider'); s.value = '0';"
                                  "s.dispatchEvent(new Event('input', { bubbles: true }))")
            shown(1001, 0)
            # Play advances through the frames, round and round, until paused.
            driver.find_element("id", "framePlay").click()
            seen = set()
            deadline = time.monotonic() + 30
            while len(seen) < 3 and time.monotonic() < deadline:
                seen.add(driver.execute_script("return tavikViewer.frames().current"))
            self.assertEqual(seen, set(self.FRAMES))
            vs.wait_for(driver, "tavikViewer.frames().steps >= 4")
            ActionChains(driver).send_keys_to_element(body, " ").perform()
            vs.wait_for(driver, "!tavikViewer.frames().playing")
            self.assertEqual(driver.find_element("id", "framePlay").text, "play")
            steps = driver.execute_script("return tavikViewer.frames().steps")
            frame = driver.execute_script("return tavikViewer.frames().current")
            shown(frame, self.FRAMES.index(frame))
            self.assertEqual(driver.execute_script("return tavikViewer.frames().steps"), steps)


class HeaderCapTest(unittest.TestCase):
    """A file's metadata goes with its image to every page, so it is capped at 64 KiB of text."""

    def test_huge_metadata_is_cut_with_a_note(self):
        directory = tempfile.mkdtemp(prefix="tavik-view-header-")
        many = [arg for k in range(2500) for arg in ("--attrib", f"note{k:04d}", "n" * 40)]
        headers = {}
        for name, attributes, check in [
                ("huge.exr", ["--attrib", "huge", "h" * 100000, "--attrib", "aaa", "kept"], "huge"),
                # Small enough to go whole: what the file's header holds besides the notes.
                ("few.exr", many[:9], "few"),
                ("many.exr", many, "many")]:
            with self.subTest(name=name):
                path = os.path.join(directory, name)
                # Without the command line in its own metadata, which would hold the huge texts too.
                subprocess.run(["oiiotool", "--nosoftwareattrib", "--pattern", "constant:color=0.5", "4x2", "1", *attributes,
                                "-d", "float", "-o", path], check=True)
                with vs.Viewer(path) as viewer:
                    s, data = open_websocket(viewer)
                    with s:
                        frames = server_frames(s, data, until=lambda frames: len(frames) >= 2)
                texts = [payload for opcode, payload in frames if opcode == 1]
                image = json.loads(texts[1])
                self.assertEqual(image["type"], "image")
                self.assertLessEqual(len(json.dumps(image["header"], separators=(",", ":"))), 64 * 1024)
                self.assertLess(len(texts[1]), 66 * 1024)
                header = headers[check] = image["header"]
                if check == "few":
                    self.assertNotIn("(header cut)", header)
                elif check == "huge":
                    self.assertEqual(header["aaa"], "kept")
                    self.assertTrue(header["huge"].startswith('"hhhh'), header["huge"][:20])
                    self.assertTrue(header["huge"].endswith("... (cut: 100002 bytes in all)"), header["huge"][-40:])
                else:
                    shown = [k for k in header if k.startswith("note")]
                    self.assertGreater(len(shown), 500)
                    self.assertEqual(shown, [f"note{k:04d}" for k in range(len(shown))])
                    after = [k for k in headers["few"] if k > "note9999"]
                    self.assertEqual(header["(header cut)"],
                                     f"{2500 - len(shown) + len(after)} more entries not shown: the viewer sends at "
                                     "most 65536 bytes of a header")


class StopTest(unittest.TestCase):
    """The viewer stopped by a signal while pages are connected."""

    def test_signal_with_pages_open_closes_them_and_exits_0(self):
        for sig, pages in [(signal.SIGTERM, 1), (signal.SIGINT, 3), (signal.SIGTERM, 20)]:
            with self.subTest(signal=sig, pages=pages):
                viewer = vs.Viewer()
                try:
                    sockets = [open_websocket(viewer) for _ in range(pages)]
                    # Each page has been greeted, so the server holds its session.
                    for s, data in sockets:
                        while b"hello" not in data:
                            data += s.recv(4096)
                    # A keep-alive HTTP connection left open as a browser leaves one.
                    idle = socket.create_connection(("127.0.0.1", viewer.port), timeout=10)
                    viewer.process.send_signal(sig)
                    closes = []
                    for s, data in sockets:
                        closes.append([payload[:2] for opcode, payload in server_frames(s, data) if opcode == 8])
                        s.close()
                    viewer.process.wait(timeout=30)
                finally:
                    code = viewer.stop()
                self.assertEqual(code, 0, viewer.errors)
                # "Going away": each page learns that the viewer ended, not that it failed.
                self.assertEqual(closes, [[(1001).to_bytes(2, "big")]] * pages)
                idle.close()


def inflated(payload):
    """A pixel message as plain or planes records: a compressed one (type 3) inflated."""
    if int.from_bytes(payload[:4], "little") == 3:
        return zlib.decompress(payload[8:], -15)
    return payload


class SubscriptionTest(unittest.TestCase):
    """What the viewer sends a page of a live image: nothing once the page lets the image go, and all of
    it again from a snapshot when the page takes it up again; and a live image takes no memory for
    the pixels that have not arrived."""

    def read(self, page, until):
        """The messages up to the first text for which `until(message)` holds: (binary payloads, message)."""
        binary = []
        while True:
            frame = page.message()
            self.assertIsNotNone(frame, "the page was disconnected")
            opcode, payload = frame
            if opcode == 2:
                binary.append(payload)
                continue
            self.assertEqual(opcode, 1)
            message = json.loads(payload)
            if until(message):
                return binary, message

    def next_binary(self, page):
        """Reads up to the next binary message, texts passed over."""
        while True:
            frame = page.message()
            self.assertIsNotNone(frame, "the page was disconnected")
            if frame[0] == 2:
                return frame[1]

    def test_a_page_that_lets_an_image_go_is_sent_no_more_of_it(self):
        width, height, bucket = 256, 64, 16
        with vs.Viewer() as viewer:
            page = Page(viewer)
            renderer = vs.render(viewer, "live", width, height, bucket, stop_after=16, hold_ms=3000, wait=False)
            try:
                _, info = self.read(page, lambda m: m["type"] == "image")
                page.send({"type": "subscribe", "id": info["id"]})
                self.read(page, lambda m: m["type"] == "state" and m.get("snapshot"))
                # Pixels of it reach the page, in the snapshot or after it.
                self.next_binary(page)
                page.send({"type": "unsubscribe", "id": info["id"]})
                # Answered after the unsubscription has taken effect: what comes after it is what the
                # viewer sent the page later.
                page.send({"type": "diff", "a": 0, "b": 0})
                self.read(page, lambda m: m["type"] == "diff")
                binary, _ = self.read(page, lambda m: m["type"] == "state" and m["state"] == "complete")
                self.assertEqual(len(binary), 0, "buckets of an image the page let go")
                out, err = renderer.communicate(timeout=120)
                self.assertEqual(renderer.returncode, 0, err)
            finally:
                if renderer.poll() is None:
                    renderer.kill()
                    renderer.wait()
            # Taken up again, the image comes whole.
            page.send({"type": "subscribe", "id": info["id"]})
            binary, _ = self.read(page, lambda m: m["type"] == "state" and m.get("snapshot"))
            image = ImageOnPage(info)
            for payload in binary:
                image.take(inflated(payload))
            numpy.testing.assert_array_equal(image.pixels, image.expected())
            page.close()

    def test_a_live_image_holds_no_memory_for_pixels_yet_to_arrive(self):
        width = height = 4096
        with vs.Viewer() as viewer:
            pid = viewer.process.pid
            page = Page(viewer)
            before = resident_bytes(pid)
            renderer = vs.render(viewer, "large", width, height, 64, stop_after=1, hold_ms=60000, wait=False)
            try:
                _, info = self.read(page, lambda m: m["type"] == "image")
                page.send({"type": "subscribe", "id": info["id"]})
                # The first bucket, in the snapshot or after it: the open has been answered and the
                # bucket taken in, while 256 MiB of pixels are still to come.
                self.next_binary(page)
                grown = resident_bytes(pid) - before
                self.assertLess(grown, 64 << 20, f"the viewer grew by {grown >> 20} MiB for one bucket")
            finally:
                renderer.kill()
                renderer.wait()
            page.close()


class GreedyPeerTest(unittest.TestCase):
    """Peers that take what they can: idle connections, abandoned renders, pages that never read."""

    def test_abandoned_renders_are_dropped_oldest_first(self):
        # Renders of RGBA floats: 64 KiB of pixels at 64 x 64, 1 MiB at 256 x 256.
        for extra, size, dropped in [(["--max-images", "2"], 64, ["a"]),
                                     (["--max-image-memory", "1"], 256, ["a", "b"])]:
            with self.subTest(extra=extra):
                with vs.Viewer(*extra) as viewer:
                    s, data = open_websocket(viewer)
                    texts = []

                    def read_until(done):
                        nonlocal data
                        s.settimeout(20)
                        while not done():
                            # The page is not subscribed: only texts shorter than 64 KiB come.
                            def frame_end():
                                if len(data) < 4:
                                    return None
                                n, at = data[1] & 0x7f, 2
                                self.assertLess(n, 127)
                                if n == 126:
                                    n, at = int.from_bytes(data[2:4], "big"), 4
                                return (at, at + n) if len(data) >= at + n else None

                            while frame_end() is None:
                                data += s.recv(65536)
                            begin, end = frame_end()
                            texts.append(json.loads(data[begin:end]))
                            data = data[end:]

                    with s:
                        for handle in ["a", "b", "c"]:
                            renderer = vs.render(viewer, handle, size, size, 16, stop_after=1, hold_ms=60000,
                                                 wait=False)
                            read_until(lambda: any(m["type"] == "image" and m["name"] == handle for m in texts))
                            renderer.kill()
                            renderer.wait()
                            image = [m["id"] for m in texts if m["type"] == "image" and m["name"] == handle][-1]
                            read_until(lambda: any(m["type"] == "state" and m["id"] == image and
                                                   m["state"] == "closed early" for m in texts))
                    names = {m["id"]: m["name"] for m in texts if m["type"] == "image"}
                    self.assertEqual([names[m["id"]] for m in texts if m.get("reason") == "dropped"], dropped)
                    kept = [m["name"] for m in page_messages(viewer, 4 - len(dropped)) if m["type"] == "image"]
                    self.assertEqual(kept, [n for n in ["a", "b", "c"] if n not in dropped])
                    if "--max-image-memory" in extra:
                        # A render bigger than the limit allows is refused, and costs no kept image.
                        with self.assertRaises(RuntimeError):
                            vs.render(viewer, "huge", 1024, 1024, 64)
                        kept = [m["name"] for m in page_messages(viewer, 2) if m["type"] == "image"]
                        self.assertEqual(kept, ["c"])


    def test_slow_clients_leave_descriptors_for_renders_and_cost_no_spinning(self):
        with vs.Viewer() as viewer:
            pid = viewer.process.pid
            # Room for 100 more descriptors, fewer than the connection limit; the page's port leaves the
            # last 64 of them to the rest of the viewer.
            cap = open_descriptors(pid) + 100
            hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (cap, hard))
            good = ["GET / HTTP/1.1", f"Host: {viewer.host}", "Connection: close",
                    f"Cookie: tavik_view_token={viewer.token}"]
            handshake = ("\r\n".join(websocket_handshake(viewer, f"http://{viewer.host}")) + "\r\n\r\n").encode()

            # Clients that send the first byte of a request and nothing more, then pages, which nothing
            # makes room for; more of them each time than the viewer has descriptors.
            for name, first in [("slow clients", b"G"), ("pages", handshake)]:
                with self.subTest(name):
                    held = []
                    for _ in range(120):
                        s = socket.create_connection(("127.0.0.1", viewer.port), timeout=30)
                        s.sendall(first)
                        held.append(s)
                    eventually(lambda: open_descriptors(pid) >= cap - 64, f"the {name} were not taken in")
                    # A fault check, not a speed target: an accept that fails again at once keeps a core
                    # busy all the while, where one that waits costs next to nothing.
                    before = cpu_seconds(pid)
                    time.sleep(3)
                    self.assertLess(cpu_seconds(pid) - before, 1.0)
                    # The viewer has descriptors left for renders.
                    self.assertLess(open_descriptors(pid), cap - 8)
                    vs.render(viewer, name.replace(" ", "-"), 32, 16, 16)
                    if name == "slow clients":
                        # The one that waited longest makes room for a request that comes whole.
                        reply = http_request(viewer, good)
                        self.assertTrue(reply.startswith("HTTP/1.1 200"), reply[:80])
                    for s in held:
                        s.close()
                    eventually(lambda: open_descriptors(pid) < cap - 80, f"the {name}' connections stayed open")
                    # Once they have gone, the viewer serves again: a request and a page.
                    reply = http_request(viewer, good)
                    self.assertTrue(reply.startswith("HTTP/1.1 200"), reply[:80])
                    page = Page(viewer)
                    self.assertEqual(json.loads(page.frame()[1])["type"], "hello")
                    page.close()
            self.assertIsNone(viewer.process.poll())

    def test_pages_that_never_read_cost_a_bounded_backlog(self):
        count = 8
        # The smallest backlog the viewer takes: two joined messages of rows.
        backlog = 8 << 20
        environment = dict(os.environ)
        # What the viewer frees goes back at once rather than into the sanitizer's quarantine, so that its
        # resident memory is what it holds.
        environment["ASAN_OPTIONS"] = (environment.get("ASAN_OPTIONS", "") +
                                       ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").lstrip(":")
        with vs.Viewer("--max-page-backlog", str(backlog >> 20), env=environment) as viewer:
            pid = viewer.process.pid
            # 32 MiB of pixels, finished before any page asks for it.
            vs.render(viewer, "still", 2048, 1024, 64)
            reader = Page(viewer)
            infos = {}
            states = {}

            def read_texts(until):
                """The reading page takes what comes, noting each image's description, until `until()`."""
                while not until():
                    frame = reader.message()
                    self.assertIsNotNone(frame, "the reading page was disconnected")
                    opcode, payload = frame
                    self.assertEqual(opcode, 1)
                    message = json.loads(payload)
                    if message["type"] == "image":
                        infos[message["name"]] = message
                    elif message["type"] == "state":
                        states[message["id"]] = message["state"]

            read_texts(lambda: "still" in infos)
            before = resident_bytes(pid)
            silent = [Page(viewer, receive_buffer=4096) for _ in range(count)]
            for page in silent:
                page.send({"type": "subscribe", "id": infos["still"]["id"]})

            # Each page holds at most its backlog of the image's rows, not the whole image.
            samples = [resident_bytes(pid)]
            while len(samples) < 10 or samples[-1] - samples[-10] > (1 << 20):
                time.sleep(0.1)
                samples.append(resident_bytes(pid))
                self.assertLess(len(samples), 300, "the viewer's memory kept growing")
            grown = samples[-1] - before
            self.assertLess(grown, count * backlog + (24 << 20), f"{grown >> 20} MiB for {count} pages")

            # A live render that those pages ask for while it holds after its first bucket: its pixels wait
            # for each page unmade, so that a page that never reads costs only the few messages made ahead.
            renderer = vs.render(viewer, "live", 1024, 1024, 32, stop_after=1, hold_ms=3000, wait=False)
            read_texts(lambda: "live" in infos)
            for page in silent:
                page.send({"type": "subscribe", "id": infos["live"]["id"]})
            _, errors = renderer.communicate(timeout=300)
            self.assertEqual(renderer.returncode, 0, errors)
            read_texts(lambda: states.get(infos["live"]["id"]) == "complete")
            for page in silent:
                closes = []
                # Pages that are not let go stay open: what they were sent ends in a quiet second.
                page.socket.settimeout(1)
                while (frame := page.frame()) is not None:
                    if frame[0] == 8:
                        closes.append(int.from_bytes(frame[1][:2], "big"))
                        # Answered as a browser answers it, masked and with the same code.
                        page.socket.sendall(bytes([0x88, 0x82]) + b"\0\0\0\0" + frame[1][:2])
                page.close()
                self.assertIn(closes, ([], [1008]))
            grown = resident_bytes(pid) - before
            self.assertLess(grown, count * backlog + (24 << 20), f"{grown >> 20} MiB for {count} pages")

            # A page that reads gets both images whole: each image's rows, then its state.
            images = {name: ImageOnPage(infos[name]) for name in ["still", "live"]}
            for name in images:
                reader.send({"type": "subscribe", "id": infos[name]["id"]})
            by_id = {infos[name]["id"]: name for name in images}
            sent = set()
            while len(sent) < 2:
                frame = reader.message()
                self.assertIsNotNone(frame, "the reading page was disconnected")
                opcode, payload = frame
                if opcode == 2:
                    if int.from_bytes(payload[:4], "little") == 3:
                        payload = zlib.decompress(payload[8:], -15)
                    images[by_id[int.from_bytes(payload[4:8], "little")]].take(payload)
                    continue
                if opcode in (9, 10):
                    continue
                self.assertEqual(opcode, 1, payload[:64])
                message = json.loads(payload)
                if message["type"] == "state":
                    self.assertEqual(message["state"], "complete")
                    sent.add(message["id"])
            reader.close()
            for name, image in images.items():
                numpy.testing.assert_array_equal(image.pixels, image.expected(), name)
        # A page let go is told of once, not once for each bucket that came after.
        self.assertLessEqual(viewer.errors.count("a page fell too far behind the images and is disconnected"), count)


if __name__ == "__main__":
    unittest.main()
