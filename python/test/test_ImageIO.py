# Image files from Python: a write and a read make a round trip; headers come as dicts; the registries
# find the image reader and writer; failures carry the library's texts.
import numpy as np
import pytest

import Tavik
import TavikImage
from conftest import box, image


def test_a_float_exr_round_trip_keeps_windows_channels_and_values(scratch):
    img = image(7, 5, channels="RGBA", origin=(2, 3))
    img.displayWindow = box(0, 0, 11, 9)
    path = f"{scratch}/round.exr"
    writer = Tavik.Writer.create(img, path)
    assert isinstance(writer, TavikImage.ImageWriter)
    writer.formatSettings = {"openexr": {"dataType": "float"}}
    writer.write()

    reader = Tavik.Reader.create(path)
    assert isinstance(reader, TavikImage.ImageReader)
    header = reader.readHeader()
    assert header["displayWindow"] == img.displayWindow
    assert header["dataWindow"] == img.dataWindow
    assert sorted(header["channelNames"]) == ["A", "B", "G", "R"]
    assert header["deep"] is False

    loaded = reader.read()
    assert loaded.dataWindow == img.dataWindow and loaded.displayWindow == img.displayWindow
    for c in "RGBA":
        np.testing.assert_array_equal(loaded.channels[c], img.channels.readable(c))
    np.testing.assert_array_equal(reader.readChannel("G"), img.channels.readable("G"))
    assert TavikImage.ImageDiffOp()(imageA=img, imageB=loaded, maxError=0.0) is False


def test_reader_parameters_choose_channels_and_raw_pixels(scratch):
    img = image(4, 4, channels="RGB", dtype=np.float32)
    path = f"{scratch}/raw.png"
    TavikImage.ImageWriter(img, path, rawChannels=True).write()
    raw = TavikImage.ImageReader(path, channels=["G"], rawChannels=True).read()
    assert raw.channels.keys() == ["G"]
    assert raw.channels["G"].dtype == np.uint8
    np.testing.assert_array_equal(raw.channels["G"], np.round(img.channels.readable("G") * 255).astype(np.uint8))


def test_file_errors_raise_the_librarys_io_exception(scratch):
    missing = f"{scratch}/missing.exr"
    with pytest.raises(Tavik.IOException, match=f'^Failed to open file "{missing}". ') as error:
        TavikImage.ImageReader(missing).read()
    assert isinstance(error.value, OSError)
    assert not TavikImage.ImageReader.canRead(missing)
    with pytest.raises(Tavik.Exception, match='^Unrecognised output file format for ".*\\.nosuchformat".$'):
        Tavik.Writer.create(image(2, 2), f"{scratch}/x.nosuchformat")
    with pytest.raises(Tavik.InvalidArgumentException, match='^Image Reader : Non-existent image channel "Q" requested.$'):
        path = f"{scratch}/ok.exr"
        TavikImage.ImageWriter(image(2, 2), path).write()
        TavikImage.ImageReader(path).readChannel("Q")


def test_the_writers_refusal_is_the_text_its_write_raises(scratch):
    img = image(2, 2, channels="Q")
    for path, channels, expected in [
        (f"{scratch}/q.jpg", [], 'No valid channels were specified for the file format "jpeg".'),
        (f"{scratch}/q.exr", ["X"], 'No valid channels were specified for the file format "openexr".'),
    ]:
        writer = TavikImage.ImageWriter(img, path, channels=channels)
        assert writer.refusal() == "TavikImage::ImageWriter : " + expected
        with pytest.raises(Tavik.Exception) as error:
            writer.write()
        assert str(error.value) == writer.refusal()
    writer = TavikImage.ImageWriter(img, f"{scratch}/q.exr")
    assert writer.refusal() == ""
    writer.write()


def test_information_messages_are_off_unless_asked_for(scratch):
    import subprocess
    import sys
    script = (
        "import sys, Tavik, TavikImage\n"
        "img = TavikImage.ImagePrimitive(((0, 0), (3, 3)), ((0, 0), (3, 3)))\n"
        "img.createChannel('R')[...] = 0.5\n"
        "if sys.argv[1] == 'verbose':\n"
        "    Tavik.setVerbose(True)\n"
        "Tavik.Writer.create(img, sys.argv[2]).write()\n"
        "Tavik.msg(Tavik.Msg.Warning, 'test', 'a warning still shows')\n")
    path = f"{scratch}/quiet.exr"
    quiet = subprocess.run([sys.executable, "-c", script, "quiet", path], capture_output=True, text=True)
    assert quiet.returncode == 0, quiet.stderr
    assert "Writing" not in quiet.stderr
    assert "a warning still shows" in quiet.stderr
    verbose = subprocess.run([sys.executable, "-c", script, "verbose", path], capture_output=True, text=True)
    assert verbose.returncode == 0, verbose.stderr
    assert "Writing " + path in verbose.stderr
