# Glyph images and the character atlas from Python.
import numpy as np
import pytest

import Tavik
import TavikImage

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def test_glyphs_are_coverage_images_within_the_font_box():
    font = TavikImage.Font(FONT)
    a = font.image("A")
    coverage = a.channels["Y"]
    assert coverage.dtype == np.float32 and coverage.shape[0] > 0
    assert coverage.min() >= 0.0 and coverage.max() == pytest.approx(1.0)
    assert a.displayWindow.min().x <= a.dataWindow.min().x and a.dataWindow.max().y <= a.displayWindow.max().y
    assert font.image(65) == a
    assert font.image(" ").dataWindow.isEmpty()
    # The image handed out is the caller's: writing into it leaves the font's cache alone.
    coverage[...] = 0.0
    assert font.image("A").channels.readable("Y").max() == pytest.approx(1.0)
    font.setResolution(50)
    assert font.getResolution() == 50 and font.image("A").channelSize() < a.channelSize()


def test_the_atlas_has_sixteen_by_eight_cells_of_the_font_box():
    font = TavikImage.Font(FONT)
    cell = font.image("A").displayWindow
    cw, ch = cell.max().x - cell.min().x + 1, cell.max().y - cell.min().y + 1
    atlas = font.image()
    assert atlas.channels["Y"].shape == (8 * ch, 16 * cw)
    # 'A' (65) sits in cell column 1, cell row 4, drawn exactly as its glyph image.
    glyph = font.image("A")
    window = glyph.dataWindow
    x0 = cw + window.min().x - cell.min().x
    y0 = 4 * ch + window.min().y - cell.min().y
    h, w = glyph.channels["Y"].shape
    np.testing.assert_array_equal(atlas.channels["Y"][y0:y0 + h, x0:x0 + w], glyph.channels["Y"])


def test_an_atlas_beyond_the_fonts_limit_is_refused():
    font = TavikImage.Font(FONT)
    assert font.getMaxAtlasValues() == TavikImage.Font.defaultMaxAtlasValues
    font.setResolution(20)
    cell = font.image("A").displayWindow
    values = 16 * (cell.max().x - cell.min().x + 1) * 8 * (cell.max().y - cell.min().y + 1)
    font.setMaxAtlasValues(values)
    assert font.image().channels["Y"].size == values
    font.setMaxAtlasValues(values - 1)
    with pytest.raises(Tavik.Exception, match=r"\(%d values\), more than the font's limit of %d values\.$" % (values, values - 1)):
        font.image()


@pytest.mark.parametrize("c, message", [
    (200, "^Font::image: character code 200 is outside 0 to 127.$"),
    (-3, "^Font::image: character code -3 is outside 0 to 127.$"),
    ("é", "^Font::image: character code 233 is outside 0 to 127.$"),
])
def test_codes_outside_the_cache_are_refused(c, message):
    with pytest.raises(Tavik.InvalidArgumentException, match=message):
        TavikImage.Font(FONT).image(c)


def test_a_file_that_is_not_a_font_is_refused(scratch):
    path = f"{scratch}/not-a-font.ttf"
    with open(path, "w") as f:
        f.write("plain text")
    with pytest.raises(Tavik.IOException, match=r"^Error creating new FreeType face\. Cannot read font \".*not-a-font\.ttf\": "):
        TavikImage.Font(path)


def test_a_missing_font_raises_an_io_exception_naming_the_file(scratch):
    path = f"{scratch}/missing.ttf"
    with pytest.raises(Tavik.IOException, match=r"missing\.ttf\": No such file\.$"):
        TavikImage.Font(path)
