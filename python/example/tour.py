#!/usr/bin/env python3
"""A short tour of the Python modules: an image made with numpy, two ops, a file written and read
back, and a renderer thread displaying into a driver server hosted by this script.

    tour.py OUTPUT_DIRECTORY
"""
import os
import sys
import threading

import imath
import numpy as np

import Tavik
import TavikImage


def main(out):
    os.makedirs(out, exist_ok=True)
    width, height = 256, 128
    window = imath.Box2i(imath.V2i(0, 0), imath.V2i(width - 1, height - 1))

    # Channels are numpy arrays over the image's own memory.
    image = TavikImage.ImagePrimitive(window, window)
    x = np.linspace(0.0, 1.5, width, dtype=np.float32)
    y = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None]
    image.createChannel("R")[...] = x
    image.createChannel("G")[...] = y
    image.createChannel("B")[...] = x * y
    image.blindData()["comment"] = "made by the Python tour"

    # Ops take their parameters as keywords and return the library's objects.
    clamped = TavikImage.ClampOp()(input=image, min=0.0, max=1.0, channels=["R", "G", "B"])
    luminance = TavikImage.LuminanceOp()(input=clamped, removeColorChannels=False)
    print(f"clamped R to [{clamped.channels['R'].min():g}, {clamped.channels['R'].max():g}]; "
          f"mean luminance {luminance.channels['Y'].mean():.4f}")

    path = os.path.join(out, "tour.exr")
    TavikImage.ImageWriter(luminance, path).write()
    header = TavikImage.ImageReader(path).readHeader()
    print(f"wrote {path}: channels {header['channelNames']}, data window {header['dataWindow']}")

    # A viewer's side: a server on a free port; a renderer thread displays into it in buckets.
    server = TavikImage.DisplayDriverServer()
    parameters = {"displayHost": "127.0.0.1", "displayPort": str(server.portNumber()),
                  "remoteDisplayType": "ImageDisplayDriver", "handle": "tour"}

    def render():
        driver = TavikImage.DisplayDriver.create("ClientDisplayDriver", window, window, ["R", "G", "B"], parameters)
        pixels = np.stack([clamped.channels.readable(c) for c in "RGB"], axis=-1)
        for y0 in range(0, height, 32):
            for x0 in range(0, width, 32):
                bucket = imath.Box2i(imath.V2i(x0, y0), imath.V2i(x0 + 31, y0 + 31))
                driver.imageData(bucket, pixels[y0:y0 + 32, x0:x0 + 32])
        driver.imageClose()

    renderer = threading.Thread(target=render)
    renderer.start()
    renderer.join()
    displayed = TavikImage.ImageDisplayDriver.removeStoredImage("tour")
    same = not TavikImage.ImageDiffOp()(imageA=clamped, imageB=displayed, maxError=0.0)
    png = os.path.join(out, "tour-displayed.png")
    TavikImage.ImageWriter(displayed, png).write()
    print(f"displayed through port {server.portNumber()}: {'identical to' if same else 'differs from'} "
          f"the clamped image; written to {png}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
