# Op parameters from Python: keywords and attributes, the conversion of Python values to each
# parameter's data type, and the errors when a value does not convert.
import imath
import numpy as np
import pytest

import Tavik
import TavikImage
from conftest import image


@pytest.mark.parametrize("op, name, value, expected", [
    (TavikImage.ClampOp, "min", 1, 1.0),
    (TavikImage.ClampOp, "max", np.float32(0.25), 0.25),
    (TavikImage.ClampOp, "enableMinTo", True, True),
    (TavikImage.ClampOp, "channels", ("R", "A"), ["R", "A"]),
    (TavikImage.ImageCropOp, "cropBox", ((1, 2), (3, 4)), imath.Box2i(imath.V2i(1, 2), imath.V2i(3, 4))),
    (TavikImage.ImageCropOp, "cropBox", imath.Box2i(imath.V2i(0, 0), imath.V2i(5, 5)),
     imath.Box2i(imath.V2i(0, 0), imath.V2i(5, 5))),
    (TavikImage.LuminanceOp, "weights", (0.25, 0.5, 0.25), imath.Color3f(0.25, 0.5, 0.25)),
    (TavikImage.LuminanceOp, "luminanceChannel", "L", "L"),
    (TavikImage.HdrMergeOp, "windowing", ((0, 0.125), (0.75, 1)), imath.Box2f(imath.V2f(0, 0.125), imath.V2f(0.75, 1))),
    (TavikImage.SplineToImage, "resolution", np.array([4, 8]), imath.V2i(4, 8)),
    (TavikImage.LensDistortOp, "mode", "Distort", 1),
    (TavikImage.LensDistortOp, "mode", 0, 0),
])
def test_values_convert_to_the_parameters_type_as_keywords_and_as_attributes(op, name, value, expected):
    by_keyword = op(**{name: value})
    assert getattr(by_keyword, name) == expected
    by_attribute = op()
    setattr(by_attribute, name, value)
    assert getattr(by_attribute, name) == expected
    assert by_attribute.parameters()[name].getValue() == expected


@pytest.mark.parametrize("op, name, value, message", [
    (TavikImage.ClampOp, "min", "0.5", 'parameter "min": expected FloatData (a number), got str'),
    (TavikImage.ClampOp, "enableMinTo", 1, 'parameter "enableMinTo": expected BoolData (a bool), got int'),
    (TavikImage.ClampOp, "channels", "R", 'parameter "channels": expected StringVectorData (a sequence of str), got str'),
    (TavikImage.ClampOp, "channels", ["R", 1], "expected StringVectorData"),
    (TavikImage.ImageCropOp, "cropBox", ((0, 0), (1.5, 2)), 'parameter "cropBox": expected Box2iData'),
    (TavikImage.ImageCropOp, "input", {"R": 1}, 'parameter "input": expected ImagePrimitive'),
    (TavikImage.SplineToImage, "resolution", (4, 8, 2), "expected V2iData"),
    (TavikImage.LensDistortOp, "mode", "Sideways", 'expected IntData (an int), got str \'Sideways\' (presets: "Distort", "Undistort")'),
    (TavikImage.LensDistortOp, "mode", 1.0, "expected IntData (an int), got float"),
])
def test_values_that_do_not_convert_raise_type_error_naming_op_parameter_and_type(op, name, value, message):
    instance = op()
    before = getattr(instance, name)
    for attempt in (lambda: op(**{name: value}), lambda: setattr(instance, name, value),
                    lambda: instance(**{name: value})):
        with pytest.raises(TypeError) as error:
            attempt()
        text = str(error.value)
        assert text.startswith(f"{instance.typeName()}: ")
        assert message in text
    assert getattr(instance, name) == before


def test_unknown_parameters_are_refused():
    op = TavikImage.ClampOp()
    with pytest.raises(TypeError, match='^ClampOp has no parameter "maximum"$'):
        op(maximum=1.0)
    with pytest.raises(AttributeError, match="maximum"):
        op.maximum
    with pytest.raises(AttributeError):
        op.maximum = 1.0
    assert "max" in dir(op)
    assert op.parameters().keys() == ["input", "copyInput", "channels", "min", "max", "enableMinTo", "minTo",
                                      "enableMaxTo", "maxTo"]


def test_values_the_library_refuses_raise_its_exception_at_operate():
    merge = TavikImage.HdrMergeOp(inputImages=[image(2, 2)], exposureStep=5.0)
    valid, reason = merge.parameters()["exposureStep"].valueValid()
    assert not valid and reason == "Value is not in range."
    with pytest.raises(Tavik.Exception, match='^Parameter "exposureStep" has an invalid value : Value is not in range.$'):
        merge()
    # None passes as no value, which the library refuses.
    with pytest.raises(Tavik.Exception, match='^Parameter "input" has an invalid value : Value is null.$'):
        TavikImage.ClampOp()(input=None)


def test_compound_and_list_parameters_take_dicts_and_lists():
    images = [image(2, 2, seed=s) for s in range(3)]
    merge = TavikImage.HdrMergeOp(inputImages=images)
    members = merge.inputImages
    assert isinstance(members, Tavik.ObjectVector) and len(members) == 3
    assert members[1] is images[1]
    distort = TavikImage.LensDistortOp(lensModel={"lensModel": "BrownConrady", "k1": 0.1, "aspect": 2})
    lens = distort.lensModel
    assert isinstance(lens, Tavik.CompoundObject)
    assert lens.toDict() == {"lensModel": "BrownConrady", "k1": 0.1, "aspect": 2}
    writer = TavikImage.ImageWriter(formatSettings={"openexr": {"dataType": "float"}})
    assert writer.formatSettings["openexr"]["dataType"] == "float"


@pytest.mark.parametrize("data, value", [
    (Tavik.IntData, 3),
    (Tavik.UCharData, 200),
    (Tavik.HalfData, 0.5),
    (Tavik.StringData, "text"),
    (Tavik.V3fData, imath.V3f(1, 2, 3)),
    (Tavik.M33fData, imath.M33f(1, 2, 3, 4, 5, 6, 7, 8, 9)),
    (Tavik.Box2iData, imath.Box2i(imath.V2i(1, 2), imath.V2i(3, 4))),
    (Tavik.StringVectorData, ["a", "b"]),
    (Tavik.BoolVectorData, [True, False]),
])
def test_data_classes_convert_both_ways(data, value):
    d = data(value)
    out = d.value
    if isinstance(out, np.ndarray):
        np.testing.assert_array_equal(out, value)
    else:
        assert out == value
    assert d.copy() == d


@pytest.mark.parametrize("data, value", [
    (Tavik.UCharData, 256),
    (Tavik.IntData, 2.5),
    (Tavik.IntVectorData, [1.5, 2.0]),
    (Tavik.V2fVectorData, np.zeros((3, 3), np.float32)),
    (Tavik.FloatVectorData, ["a"]),
])
def test_data_classes_refuse_values_that_lose_their_kind_or_shape(data, value):
    with pytest.raises(TypeError, match=f"^expected {data.__name__} "):
        data(value)


def test_vector_data_values_are_read_only_views_of_the_datas_storage():
    d = Tavik.V2fVectorData(np.arange(6, dtype=np.float32).reshape(3, 2))
    view = d.value
    assert view.shape == (3, 2) and view.dtype == np.float32 and not view.flags.writeable
    assert np.shares_memory(view, d.value)
    d.value = np.zeros((1, 2))
    # The earlier view keeps the storage it was taken from.
    np.testing.assert_array_equal(view[2], [4, 5])
    assert d.value.shape == (1, 2)


@pytest.mark.parametrize("op", [
    TavikImage.ClampOp, TavikImage.SummedAreaOp, TavikImage.ImageThinner, TavikImage.LensDistortOp,
    TavikImage.ImageCropOp, TavikImage.LuminanceOp, TavikImage.ImageDiffOp, TavikImage.HdrMergeOp,
    TavikImage.SplineToImage, TavikImage.MedianCutSampler, TavikImage.EnvMapSampler,
])
def test_every_op_class_documents_each_parameter_with_its_type_default_and_description(op):
    doc = op.__doc__
    parameters = op().parameters()
    assert parameters.keys()
    for name in parameters.keys():
        parameter = parameters[name]
        line = next((l for l in doc.splitlines() if l.startswith("  " + name + " (")), None)
        assert line is not None, name + " missing from\n" + doc
        assert line.endswith("): " + parameter.description) or ("): " + parameter.description + " One of:") in line, line
    assert "Result (operate()):" in doc


def test_the_docstring_shows_defaults_as_python_values():
    doc = TavikImage.ClampOp.__doc__
    assert "\n  max (FloatParameter, default 1.0): " in doc
    assert "\n  enableMinTo (BoolParameter, default False): " in doc
