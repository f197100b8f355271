# Each op called once from Python, end to end, its result checked against numpy.
import imath
import numpy as np
import pytest

import Tavik
import TavikImage
from conftest import box, image


def test_clamp():
    img = image(5, 4, channels="RG")
    img.channels["R"][...] *= 4.0
    result = TavikImage.ClampOp()(input=img, min=0.5, max=1.5, channels=["R"])
    np.testing.assert_array_equal(result.channels["R"], np.clip(img.channels.readable("R"), 0.5, 1.5))
    np.testing.assert_array_equal(result.channels["G"], img.channels.readable("G"))
    assert result is not img


def test_summed_area_table():
    img = image(6, 3, channels="Y")
    img.channels["Y"][...] = np.arange(18).reshape(3, 6)
    op = TavikImage.SummedAreaOp(channels=["Y"])
    result = op(input=img)
    np.testing.assert_array_equal(result.channels["Y"], np.arange(18).reshape(3, 6).cumsum(0).cumsum(1))


def test_thinning_leaves_a_line_inside_the_shape():
    img = TavikImage.ImagePrimitive(box(0, 0, 14, 8), box(0, 0, 14, 8))
    shape = np.zeros((9, 15), np.float32)
    shape[2:7, 2:13] = 0.9
    img.channels["Y"] = shape
    thin = TavikImage.ImageThinner()(input=img, channels=["Y"], threshold=0.5).channels["Y"]
    assert set(np.unique(thin)) <= {0.0, 1.0}
    assert thin.sum() > 0 and np.all(thin[shape == 0] == 0)
    # One pixel wide: no 2 x 2 block of the result is all foreground.
    assert not np.any(thin[:-1, :-1] * thin[1:, :-1] * thin[:-1, 1:] * thin[1:, 1:])


def test_lens_distortion_without_distortion_keeps_the_image():
    img = image(8, 6)
    op = TavikImage.LensDistortOp()
    result = op(input=img, mode="Undistort", lensModel={"lensModel": "BrownConrady"})
    assert result.dataWindow == img.dataWindow
    for c in "RGB":
        np.testing.assert_allclose(result.channels[c], img.channels.readable(c), atol=1e-5)
    distorted = op(input=img, mode="Distort", lensModel={"lensModel": "BrownConrady", "k1": 0.3})
    assert distorted != img
    with pytest.raises(Tavik.Exception):
        op(lensModel={"lensModel": "NoSuchModel"})


def test_crop():
    img = image(8, 6, origin=(10, 20))
    result = TavikImage.ImageCropOp()(input=img, cropBox=box(12, 21, 15, 24))
    assert result.displayWindow == box(0, 0, 3, 3) and result.dataWindow == box(0, 0, 3, 3)
    np.testing.assert_array_equal(result.channels["G"], img.channels.readable("G")[1:5, 2:6])
    with pytest.raises(Tavik.InvalidArgumentException, match="^ImageCropOp: Specified crop box is empty$"):
        TavikImage.ImageCropOp()(input=img, cropBox=imath.Box2i())


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_luminance(dtype):
    img = image(4, 3, dtype=dtype)
    weights = (0.25, 0.5, 0.125)
    result = TavikImage.LuminanceOp()(input=img, weights=weights)
    expected = sum(w * img.channels.readable(c).astype(np.float64) for w, c in zip(weights, "RGB"))
    assert result.channels["Y"].dtype == dtype
    np.testing.assert_allclose(result.channels["Y"], expected, rtol=1e-3 if dtype == np.float16 else 1e-6)
    assert result.channels.keys() == ["Y"]


def test_diff():
    a = image(5, 5)
    b = a.copy()
    diff = TavikImage.ImageDiffOp()
    assert diff(imageA=a, imageB=b, maxError=0.01) is False
    b.channels["R"][2, 2] += 1.0
    assert diff(imageA=a, imageB=b) is True
    with Tavik.CapturingMessageHandler() as messages:
        assert diff(imageA=a, imageB=a) is False
    assert messages.messages() == [(Tavik.Msg.Warning, "ImageDiffOp", "Exact same image specified as both input parameters.")]


def test_hdr_merge_of_exposures_of_one_scene():
    scene = 0.2
    exposures = []
    for k in range(3):
        exposure = image(3, 2, channels="RGB")
        for c in "RGB":
            exposure.channels[c][...] = scene * 2.0 ** (k - 1)
        exposures.append(exposure)
    result = TavikImage.HdrMergeOp()(inputImages=exposures, exposureStep=1.0, exposureAdjustment=1.0)
    # Every exposure lies where all weigh fully: the mean is the scene, times 2 ** adjustment.
    for c in "RGB":
        np.testing.assert_allclose(result.channels[c], scene * 2.0, rtol=1e-6)
    np.testing.assert_allclose(result.channels["A"], 3.0, rtol=1e-6)
    with pytest.raises(Tavik.Exception, match="^Input group has no images to merge!$"):
        TavikImage.HdrMergeOp()(inputImages=[])


def test_spline_to_image():
    spline = Tavik.SplineffData("linear", [(0.0, 0.0), (1.0, 2.0)])
    assert spline.basis == "linear" and spline.points == [(0.0, 0.0), (1.0, 2.0)]
    result = TavikImage.SplineToImage()(spline=spline, resolution=(2, 5))
    np.testing.assert_allclose(result.channels["Y"], np.repeat(np.linspace(0, 2, 5)[:, None], 2, axis=1),
                               atol=1e-6)
    colour = Tavik.SplinefColor3fData("linear", [(0.0, imath.Color3f(0, 0, 0)), (1.0, imath.Color3f(1, 0.5, 0))])
    ramp = TavikImage.SplineToImage()(spline=colour, resolution=(1, 3))
    np.testing.assert_allclose(ramp.channels["G"][:, 0], [0, 0.25, 0.5], atol=1e-6)
    with pytest.raises(ValueError, match="unknown spline basis"):
        Tavik.SplineffData("cubic", [])


def test_median_cut_areas_tile_the_image_with_even_energy():
    img = image(16, 8, channels="Y")
    energy = img.channels["Y"]
    energy[...] = 1.0
    result = TavikImage.MedianCutSampler()(image=img, channelName="Y", subdivisionDepth=2, projection="rectilinear")
    areas, centroids = result["areas"], result["centroids"]
    assert areas.shape == (4, 2, 2) and areas.dtype == np.int32 and not areas.flags.writeable
    assert centroids.shape == (4, 2) and centroids.dtype == np.float32
    covered = np.zeros(energy.shape, int)
    for (x0, y0), (x1, y1) in areas:
        covered[y0:y1 + 1, x0:x1 + 1] += 1
        assert energy[y0:y1 + 1, x0:x1 + 1].sum() == 32
    assert np.all(covered == 1)
    for ((x0, y0), (x1, y1)), (cx, cy) in zip(areas, centroids):
        assert x0 <= cx <= x1 and y0 <= cy <= y1
    with pytest.raises(Tavik.InvalidArgumentException,
                       match="^MedianCutSampler: subdivisionDepth must be 0 or more, not -1.$"):
        TavikImage.MedianCutSampler()(image=img, subdivisionDepth=-1)


def test_environment_lights_carry_the_maps_weighted_colour():
    width, height = 16, 8
    img = image(width, height, channels="RGB")
    result = TavikImage.EnvMapSampler()(image=img, subdivisionDepth=3)
    directions, colors = result["directions"], result["colors"]
    assert directions.shape == (8, 3) and colors.shape == (8, 3)
    np.testing.assert_allclose(np.linalg.norm(directions, axis=1), 1.0, rtol=1e-5)
    f = np.pi / height
    cosines = np.cos((np.pi - f) / 2 - np.arange(height) * f)[:, None]
    for i, c in enumerate("RGB"):
        expected = (img.channels.readable(c) * cosines).sum() / (width * height)
        assert colors[:, i].sum() == pytest.approx(expected, rel=1e-4)
