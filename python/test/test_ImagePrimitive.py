# The image through Python: windows, numpy views of channels, validity, blind data, matrices, copies,
# equality, hashing and storage.
import imath
import numpy as np
import pytest

import Tavik
import TavikImage
from conftest import box, image

CHANNEL_TYPES = [
    (np.float32, "FloatVectorData"),
    (np.float64, "DoubleVectorData"),
    (np.float16, "HalfVectorData"),
    (np.int32, "IntVectorData"),
    (np.uint32, "UIntVectorData"),
    (np.int8, "CharVectorData"),
    (np.uint8, "UCharVectorData"),
    (np.int16, "ShortVectorData"),
    (np.uint16, "UShortVectorData"),
    (np.int64, "Int64VectorData"),
    (np.uint64, "UInt64VectorData"),
]


@pytest.mark.parametrize("dtype, typeName", CHANNEL_TYPES)
def test_channel_views_have_the_element_type_and_the_data_window_shape(dtype, typeName):
    img = TavikImage.ImagePrimitive(box(-2, 3, 2, 4), box(0, 0, 9, 9))
    view = img.createChannel("C", dtype)
    assert view.dtype == np.dtype(dtype)
    assert view.shape == (2, 5)
    assert img.channels.data("C").typeName() == typeName
    assert img.channelValid("C")
    values = (np.arange(10) % 100).astype(dtype).reshape(2, 5)
    view[...] = values
    # The library sees the writes: an image given the same values by copy compares equal.
    other = TavikImage.ImagePrimitive(img.dataWindow, img.displayWindow)
    other.channels["C"] = values.copy()
    assert other.channels.data("C").typeName() == typeName
    assert img == other and other == img
    np.testing.assert_array_equal(img.channels["C"], values)


def test_a_view_is_the_channels_own_memory_and_asking_again_gives_the_same_array():
    img = image(4, 3)
    first = img.channels["R"]
    again = img.channels["R"]
    assert again is first
    readable = img.channels.readable("R")
    assert np.shares_memory(readable, first)
    first[1, 2] = 42.0
    assert readable[1, 2] == 42.0
    assert img.channels.data("R").value[1 * 4 + 2] == 42.0
    assert not readable.flags.writeable


def test_writable_views_detach_shared_storage_so_copies_stay_independent():
    img = image(4, 3)
    original = img.channels.readable("R").copy()
    before = img.copy()
    view = img.channels["R"]
    view[...] = 7.0
    np.testing.assert_array_equal(before.channels.readable("R"), original)
    # A copy made while the view lives does not see later writes through it either.
    during = img.copy()
    view[0, 0] = -1.0
    assert during.channels.readable("R")[0, 0] == 7.0
    # Nor does writing into a copy reach the original.
    during.channels["R"][...] = 3.0
    assert img.channels.readable("R")[0, 1] == 7.0
    assert before != img and during != img


@pytest.mark.parametrize("op", [
    lambda img: TavikImage.ClampOp()(input=img, copyInput=False, min=0.0, max=0.5, channels=["R"]),
    lambda img: TavikImage.LensDistortOp()(input=img, copyInput=False, mode="Undistort",
                                           lensModel={"lensModel": "BrownConrady", "k1": 0.2}),
])
def test_a_view_stays_valid_when_an_op_replaces_the_channel_storage_in_place(op):
    img = image(6, 5)
    view = img.channels["R"]
    kept = view.copy()
    op(img)
    # The library wrote into fresh storage; the old view still holds the values it had.
    np.testing.assert_array_equal(view, kept)
    view[...] = 0.0
    assert img.channels["R"] is not view
    assert not np.array_equal(img.channels.readable("R"), view)


def test_colour_and_other_vector_channels_come_out_with_their_element_dimensions():
    img = TavikImage.ImagePrimitive(box(0, 0, 2, 1), box(0, 0, 2, 1))
    colours = np.arange(18, dtype=np.float32).reshape(6, 3)
    img.channels["Cs"] = Tavik.Color3fVectorData(colours)
    view = img.channels["Cs"]
    assert view.shape == (2, 3, 3) and view.dtype == np.float32
    assert img.channels["Cs"] is view
    np.testing.assert_array_equal(view.reshape(6, 3), colours)
    assert img.channels.data("Cs").typeName() == "Color3fVectorData"


@pytest.mark.parametrize("value, reason", [
    (None, "Channel has no data."),
    (np.zeros(5, np.float32), "Channel has wrong size (5 but should be 6)."),
    (Tavik.FloatData(1.0), "Channel data has inappropriate type."),
])
def test_channel_validity_carries_the_librarys_reason(value, reason):
    img = image(3, 2, channels="R")
    img.channels["X"] = value
    valid, why = img.channelValid("X")
    assert not valid and why == reason
    assert not img.channelsValid() and img.channelsValid().reason == reason
    assert img.channelNames() == ["R"]
    assert img.channelValid("missing").reason == 'Channel "missing" does not exist.'


def test_channel_mapping_protocol():
    img = image(2, 2, channels="RGB")
    assert list(img.channels) == ["B", "G", "R"] and len(img.channels) == 3 and "G" in img.channels
    del img.channels["G"]
    assert img.channels.keys() == ["B", "R"]
    with pytest.raises(KeyError):
        img.channels["G"]
    with pytest.raises(KeyError):
        del img.channels["G"]
    # Assigning a data object shares it between images.
    other = TavikImage.ImagePrimitive(img.dataWindow, img.displayWindow)
    other.channels["R"] = img.channels.data("R")
    assert other.channels.data("R") is img.channels.data("R")


def test_windows_take_imath_boxes_and_tuples_and_the_empty_display_window_is_refused():
    img = TavikImage.ImagePrimitive(((1, 2), (3, 4)), imath.Box2i(imath.V2i(0, 0), imath.V2i(9, 9)))
    assert img.dataWindow == box(1, 2, 3, 4)
    assert img.displayWindow == box(0, 0, 9, 9)
    assert img.channelSize() == 9
    img.dataWindow = imath.Box2i()
    assert img.dataWindow.isEmpty() and img.channelSize() == 0
    with pytest.raises(Tavik.InvalidArgumentException,
                       match="^ImagePrimitive: Cannot set displayWindow to the empty window$") as error:
        img.displayWindow = imath.Box2i()
    assert isinstance(error.value, ValueError) and isinstance(error.value, Tavik.Exception)
    assert img.displayWindow == box(0, 0, 9, 9)
    with pytest.raises(TypeError):
        img.dataWindow = ((0, 0), (1.5, 2))


def apply(matrix, x, y):
    m = np.array([[matrix[r][c] for c in range(3)] for r in range(3)], dtype=np.float64)
    p = np.array([x, y, 1.0]) @ m
    return p[0], p[1]


def test_matrices_map_between_the_spaces_and_refuse_unknown_ones():
    img = TavikImage.ImagePrimitive(box(0, 0, 639, 479), box(0, 0, 639, 479))
    S = TavikImage.ImagePrimitive.Space
    assert apply(img.matrix(S.Object, S.Pixel), 0, 0) == pytest.approx((319.5, 239.5))
    assert apply(img.matrix(S.Pixel, S.UV), 0, 0) == pytest.approx((1 / 1280, 1 / 960))
    assert apply(img.pixelToUVMatrix(), 639, 479) == pytest.approx((1 - 1 / 1280, 1 - 1 / 960))
    assert img.matrix(S.Pixel, S.Pixel) == imath.M33f()
    with pytest.raises(Tavik.Exception, match="^Unknown input space$"):
        img.matrix(S.Invalid, S.Pixel)
    with pytest.raises(Tavik.Exception, match="^Unknown output space$"):
        img.matrix(TavikImage.ImagePrimitive.Pixel, 7)


def test_blind_data_is_a_live_dict_like_with_python_values():
    img = image(2, 2)
    blind = img.blindData()
    blind["count"] = 3
    blind["name"] = "plate"
    blind["gain"] = 1.5
    blind["origin"] = imath.V2i(4, 5)
    blind["nested"] = {"list": ["a", "b"]}
    blind["exact"] = Tavik.UIntData(7)
    again = img.blindData()
    assert again["count"] == 3 and again["name"] == "plate" and again["gain"] == 1.5
    assert again["origin"] == imath.V2i(4, 5)
    assert again["nested"]["list"] == ["a", "b"]
    assert again["exact"] == 7
    assert sorted(again.keys()) == ["count", "exact", "gain", "name", "nested", "origin"]
    assert again.toDict()["nested"] == {"list": ["a", "b"]}
    # Blind data takes part in comparison.
    copy = img.copy()
    assert copy == img
    del blind["count"]
    assert "count" not in img.blindData() and copy != img
    with pytest.raises(KeyError):
        blind["count"]


def test_copy_equality_and_hash_follow_the_content():
    a = image(3, 3)
    b = a.copy()
    assert a == b and a.hash() == b.hash()
    b.channels["G"][0, 0] += 1.0
    assert a != b and a.hash() != b.hash()
    # Equality looks only at the left image's channels.
    p = image(3, 3, channels="R")
    q = p.copy()
    q.channels["G"] = q.channels.readable("R").copy()
    assert p == q and q != p
    with pytest.raises(TypeError):
        hash(a)


def test_save_and_load_through_a_memory_store_keeps_shared_channels_shared():
    img = image(3, 2, channels="R")
    img.channels["G"] = img.channels.data("R")
    img.blindData()["note"] = "x"
    store = Tavik.MemoryIndexedIO()
    img.save(store, "image")
    loaded = Tavik.Object.load(Tavik.MemoryIndexedIO(store.buffer()), "image")
    assert isinstance(loaded, TavikImage.ImagePrimitive)
    assert loaded == img and img == loaded
    assert loaded.channels.data("G") is loaded.channels.data("R")


def test_tvo_files_round_trip_and_malformed_ones_raise_the_librarys_io_error(scratch):
    img = image(5, 4, channels="RGBA")
    path = f"{scratch}/image.tvo"
    Tavik.ObjectWriter(img, path).write()
    reader = Tavik.Reader.create(path)
    assert isinstance(reader, Tavik.ObjectReader)
    assert reader.readHeader()["typeName"] == "ImagePrimitive"
    assert reader.read() == img
    with open(path, "r+b") as f:
        f.truncate(40)
    with pytest.raises(Tavik.IOException, match="^FileIndexedIO: cannot read ") as error:
        Tavik.ObjectReader(path).read()
    assert isinstance(error.value, OSError)
