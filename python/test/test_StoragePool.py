# The store of freed large blocks from Python: its limit, and a large image's channels kept for reuse
# once the image is gone when channels of their size were lately made unfilled, but not otherwise, nor
# while the store is off.
import os

import numpy as np
import pytest

import Tavik
import TavikImage

from conftest import box, image


@pytest.fixture
def store():
    limit = Tavik.storagePoolLimit()
    Tavik.releaseStoragePool()
    Tavik.setStoragePoolLimit(64 << 20)
    yield
    Tavik.releaseStoragePool()
    Tavik.setStoragePoolLimit(limit)


@pytest.mark.skipif("TAVIK_STORAGE_POOL" in os.environ, reason="the environment sets the limit")
def test_the_store_is_on_by_default():
    assert Tavik.storagePoolLimit() > 0


def test_a_dropped_image_leaves_its_channels_in_the_store_for_a_size_made_unfilled(store):
    img = image(1024, 512, channels="RG")
    # A crop to a window of the same size, moved by one pixel, makes its two channels unfilled.
    moved = TavikImage.ImageCropOp()(input=img, cropBox=box(1, 0, 1024, 511))
    assert Tavik.storagePoolContents() == {"bytes": 0, "blocks": 0}
    del img
    assert Tavik.storagePoolContents() == {"bytes": 2 * 1024 * 512 * 4, "blocks": 2}
    # Only as many blocks of the size as were asked for.
    del moved
    assert Tavik.storagePoolContents() == {"bytes": 2 * 1024 * 512 * 4, "blocks": 2}
    Tavik.releaseStoragePool()
    assert Tavik.storagePoolContents() == {"bytes": 0, "blocks": 0}


def test_a_dropped_image_of_a_size_nothing_asked_for_goes_back_at_once(store):
    img = image(1024, 512, channels="RG")
    del img
    assert Tavik.storagePoolContents() == {"bytes": 0, "blocks": 0}


def test_a_limit_of_zero_turns_the_store_off(store):
    Tavik.setStoragePoolLimit(0)
    assert Tavik.storagePoolLimit() == 0
    img = image(1024, 512, channels="R")
    values = np.array(img.channels["R"], copy=True)
    moved = TavikImage.ImageCropOp()(input=img, cropBox=box(1, 0, 1024, 511))
    del img, moved
    assert Tavik.storagePoolContents() == {"bytes": 0, "blocks": 0}
    assert values.shape == (512, 1024)
