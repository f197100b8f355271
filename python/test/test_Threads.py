# The thread setting from Python: what it reads back, its refusals, and an op giving the same values at
# one thread and at every core.
import numpy as np
import pytest

import Tavik
import TavikImage

from conftest import image


@pytest.fixture
def restore_setting():
    yield
    Tavik.setThreads(0)


def test_set_and_read_back(restore_setting):
    Tavik.setThreads(3)
    assert Tavik.threads() == 3
    Tavik.setThreads(1)
    assert Tavik.threads() == 1
    Tavik.setThreads(0)
    assert Tavik.threads() >= 1


@pytest.mark.parametrize("count", [-1, 4097])
def test_counts_out_of_range_are_refused(restore_setting, count):
    Tavik.setThreads(2)
    with pytest.raises(Exception, match="setThreads : the thread count must lie between 0 and 4096, not %d" % count):
        Tavik.setThreads(count)
    assert Tavik.threads() == 2


def test_summed_area_is_the_same_at_every_count(restore_setting):
    img = image(1031, 517, channels="R", origin=(-3, 7))
    Tavik.setThreads(1)
    expected = np.array(TavikImage.SummedAreaOp()(input=img, channels=["R"]).channels["R"], copy=True)
    for count in (2, 3, 0):
        Tavik.setThreads(count)
        got = np.array(TavikImage.SummedAreaOp()(input=img, channels=["R"]).channels["R"], copy=True)
        assert got.tobytes() == expected.tobytes(), count
