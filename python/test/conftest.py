# Shared fixtures of the Python suites: scratch directories and small images made in code.
import imath
import numpy as np
import pytest

import Tavik  # noqa: F401  (the core's classes must be known before images are made)
import TavikImage


@pytest.fixture
def scratch(tmp_path):
    """A fresh directory; ctest keeps them under <build>/python/tmp/<suite> (its --basetemp)."""
    return str(tmp_path)


def box(x0, y0, x1, y1):
    return imath.Box2i(imath.V2i(x0, y0), imath.V2i(x1, y1))


def image(width, height, channels="RGB", seed=1, dtype=np.float32, origin=(0, 0)):
    """An image of random channel values over the window from `origin`, width by height."""
    window = box(origin[0], origin[1], origin[0] + width - 1, origin[1] + height - 1)
    result = TavikImage.ImagePrimitive(window, window)
    rng = np.random.default_rng(seed)
    for name in channels:
        result.createChannel(name, dtype)[...] = rng.random((height, width)).astype(dtype)
    return result
