# The store of freed large blocks from Python: its limit, and a large image's channels kept for reuse
# once the image is gone, but not while the store is off.
import numpy as np
import pytest

import Tavik

from conftest import image


@pytest.fixture
def store():
    limit = Tavik.storagePoolLimit()
    Tavik.releaseStoragePool()
    Tavik.setStoragePoolLimit(64 << 20)
    yield
    Tavik.releaseStoragePool()
    Tavik.setStoragePoolLimit(limit)


def test_a_dropped_image_leaves_its_channels_in_the_store(store):
    img = image(1024, 512, channels="RG")
    assert Tavik.storagePoolContents() == {"bytes": 0, "blocks": 0}
    del img
    assert Tavik.storagePoolContents() == {"bytes": 2 * 1024 * 512 * 4, "blocks": 2}
    Tavik.releaseStoragePool()
    assert Tavik.storagePoolContents() == {"bytes": 0, "blocks": 0}


def test_a_limit_of_zero_turns_the_store_off(store):
    Tavik.setStoragePoolLimit(0)
    assert Tavik.storagePoolLimit() == 0
    img = image(1024, 512, channels="R")
    values = np.array(img.channels["R"], copy=True)
    del img
    assert Tavik.storagePoolContents() == {"bytes": 0, "blocks": 0}
    assert values.shape == (512, 1024)
