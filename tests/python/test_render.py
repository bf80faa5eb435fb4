"""`corvane render`: the PNG's size, transparent missing cells, the colour ramp's ends, blocks,
both memory modes, the hillshade's light direction and its scale for degrees and metres, class
colours with their legend, --min/--max, a user's colour file, the output size, and the
command's errors."""

from __future__ import annotations

import json
import shutil
import subprocess

import numpy as np
import pytest

from conftest import WINDOW, program
from png_reader import read_png

TERRAIN_LOW = (0x1F, 0x6F, 0x3F)
TERRAIN_HIGH = (0xFF, 0xFF, 0xFF)


@pytest.fixture(scope="module")
def corvane():
    path = program("corvane")
    listing = subprocess.run([str(path), "--help"], capture_output=True, text=True, timeout=30)
    if not any(line.split()[:1] == ["render"] for line in listing.stdout.splitlines()):
        pytest.skip("this build of corvane has no render command yet")
    return path


def render(corvane, server, *args, check=True):
    result = subprocess.run([str(corvane), "--port", str(server.port), "render", *args],
                            capture_output=True, text=True, timeout=60)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def cone() -> np.ndarray:
    """A window-sized cone (its peak the highest cell) with missing cells."""
    rows, cols = WINDOW["rows"], WINDOW["cols"]
    y, x = np.mgrid[0:rows, 0:cols]
    cells = (1000.0 - 4.0 * np.hypot(y - rows / 2, x - cols / 2)).astype("<f4")
    cells[5:25, 5:45] = np.nan
    cells[::11, ::13] = np.nan
    return cells


@pytest.fixture(scope="module", params=["solid", "hollow"])
def server_with_cone(request, solid_server, hollow_server):
    srv = solid_server if request.param == "solid" else hollow_server
    client = srv.client()
    client.window_make(**WINDOW, allow_existing=True)
    client.write_window("cone", cone())
    return srv


def test_missing_cells_are_transparent_and_the_ramp_spans_min_to_max(corvane, server_with_cone,
                                                                      tmp_path):
    out = tmp_path / "cone.png"
    render(corvane, server_with_cone, "cone", str(out))
    image = read_png(out)
    cells = cone()
    assert image.shape == (WINDOW["rows"], WINDOW["cols"], 4)
    np.testing.assert_array_equal(image[..., 3] == 0, np.isnan(cells))
    assert (image[..., 3][~np.isnan(cells)] == 255).all()
    assert (image[np.isnan(cells)] == 0).all()  # no stray colour under transparent cells
    filled = np.where(np.isnan(cells), np.inf, cells)
    low = np.unravel_index(np.argmin(filled), cells.shape)
    high = np.unravel_index(np.nanargmax(cells), cells.shape)
    assert tuple(image[low][:3]) == TERRAIN_LOW
    assert tuple(image[high][:3]) == TERRAIN_HIGH


def test_enlarged_picture_keeps_lone_missing_cells_transparent(corvane, server_with_cone,
                                                                tmp_path):
    out = tmp_path / "big.png"
    render(corvane, server_with_cone, "cone", str(out), "--outsize", str(2 * WINDOW["cols"]),
           str(2 * WINDOW["rows"]))
    image = read_png(out)
    gone = np.isnan(cone()).repeat(2, axis=0).repeat(2, axis=1)  # each cell: 2 x 2 pixels
    np.testing.assert_array_equal(image[..., 3] == 0, gone)
    assert (image[..., 3][~gone] == 255).all()


def test_block_partly_outside_the_window(corvane, server_with_cone, tmp_path):
    out = tmp_path / "block.png"
    rows, cols = WINDOW["rows"], WINDOW["cols"]
    render(corvane, server_with_cone, "cone", str(out), "--block", str(rows - 30),
           str(cols - 20), "40", "50")
    image = read_png(out)
    assert image.shape == (40, 50, 4)
    inside = cone()[rows - 30:, cols - 20:]
    np.testing.assert_array_equal(image[:30, :20, 3] == 0, np.isnan(inside))
    assert (image[30:, :, 3] == 0).all() and (image[:, 20:, 3] == 0).all()


def test_hillshade_lights_the_north_west_flank(corvane, solid_server, tmp_path):
    client = solid_server.client()
    client.window_make(**WINDOW, allow_existing=True)
    client.write_window("cone", cone())
    plain, shaded = tmp_path / "plain.png", tmp_path / "shaded.png"
    render(corvane, solid_server, "cone", str(plain), "--ramp", "gray")
    render(corvane, solid_server, "cone", str(shaded), "--ramp", "gray", "--hillshade")
    a = read_png(plain)[..., 0].astype(float)
    b = read_png(shaded)[..., 0].astype(float)
    rows, cols = WINDOW["rows"], WINDOW["cols"]
    # Two cells at the same height, one on each flank: same colour, different light.
    nw = (rows // 2 - 40, cols // 2 - 40)
    se = (rows // 2 + 40, cols // 2 + 40)
    assert a[nw] == a[se]
    assert b[nw] > b[se] + 20
    assert (b <= a + 1).all()  # shading only darkens


def render_json(corvane, server, *args):
    result = subprocess.run([str(corvane), "--port", str(server.port), "--json", "render",
                             *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def classes_grid() -> np.ndarray:
    """Window-sized integer classes in bands, a few missing (-1), one extreme class."""
    rows, cols = WINDOW["rows"], WINDOW["cols"]
    cells = (np.arange(rows)[:, None] // 50 + np.zeros(cols, int)).astype("<i4") * 10 + 3
    cells[:, :10] = -1
    cells[0, 20] = -2**31  # a valid class, not the server's missing value
    return cells


def test_integer_classes_get_exact_colours_and_a_legend(corvane, solid_server, tmp_path):
    client = solid_server.client()
    client.window_make(**WINDOW, allow_existing=True)
    cells = classes_grid()
    client.write_window("classes", cells, missing=-1)
    out, legend_file = tmp_path / "classes.png", tmp_path / "legend.txt"
    report = render_json(corvane, solid_server, "classes", str(out), "--legend", str(legend_file))
    assert report["colours"] == "classes"
    legend = {int(item["value"]): item for item in report["legend"]}
    values, counts = np.unique(cells[cells != -1], return_counts=True)
    assert sorted(legend) == values.tolist()
    assert [legend[v]["cells"] for v in values] == counts.tolist()
    colours = {v: tuple(int(item["color"][i:i + 2], 16) for i in (1, 3, 5))
               for v, item in legend.items()}
    assert len(set(colours.values())) == len(colours)  # one colour per class

    image = read_png(out)
    np.testing.assert_array_equal(image[..., 3] == 0, cells == -1)
    for value, colour in colours.items():
        assert (image[cells == value][:, :3] == colour).all(), value

    # The legend is a colour file: given back, it draws the same picture.
    again = tmp_path / "again.png"
    render(corvane, solid_server, "classes", str(again), "--color-file", str(legend_file))
    np.testing.assert_array_equal(read_png(again), image)

    # Resized, classes stay their own colours (no blend between two classes).
    small = tmp_path / "small.png"
    for size, expected in ((["--outsize", "60", "40"], (60, 40)), (["--width", "100"], (100, 120)),
                           (["--outsize", "100", "0"], (100, 120)), (["--height", "120"], (100, 120))):
        report = render_json(corvane, solid_server, "classes", str(small), *size)
        assert (report["width"], report["height"]) == expected, size
    shrunk = read_png(small)
    assert shrunk.shape == (120, 100, 4)
    opaque = {tuple(p) for p in shrunk[shrunk[..., 3] == 255][:, :3]}
    assert opaque <= set(colours.values())

    flat = np.full((WINDOW["rows"], WINDOW["cols"]), 7, "<i4")
    flat[0] = -1
    client.write_window("flat_ints", flat, missing=-1)
    render(corvane, solid_server, "flat_ints", str(tmp_path / "flat.png"))
    image = read_png(tmp_path / "flat.png")  # all valid cells equal: one colour
    assert (image[0, :, 3] == 0).all() and (image[1:, :, 3] == 255).all()
    assert len(np.unique(image[1:, :, :3].reshape(-1, 3), axis=0)) == 1


def test_min_max_and_a_users_colour_file(corvane, solid_server, tmp_path):
    client = solid_server.client()
    client.window_make(**WINDOW, allow_existing=True)
    cells = np.tile(np.linspace(0, 100, WINDOW["cols"], dtype="<f4"), (WINDOW["rows"], 1))
    cells[:, 125] = 50.0
    cells[0, 0] = np.nan
    client.write_window("gradient", cells)
    out = tmp_path / "stretched.png"
    report = render_json(corvane, solid_server, "gradient", str(out), "--min", "25", "--max",
                         "75")
    assert (report["min"], report["max"]) == (25, 75)
    image = read_png(out)
    assert (image[cells < 25][:, :3] == TERRAIN_LOW).all()   # below --min: the low end
    assert (image[cells > 75][:, :3] == TERRAIN_HIGH).all()  # above --max: the high end
    assert tuple(image[5, 125, :3]) == (0xE3, 0xD6, 0x8A)   # the middle stop, at 50
    assert image[0, 0, 3] == 0

    colours = tmp_path / "colours.txt"
    colours.write_text("0 255 0 0\n100 0 0 255\nnv 0 0 0 0\n")
    out = tmp_path / "user.png"
    report = render_json(corvane, solid_server, "gradient", str(out), "--color-file",
                         str(colours))
    assert report["colours"] == "file"
    image = read_png(out)
    assert tuple(image[1, 0, :3]) == (255, 0, 0) and tuple(image[1, -1, :3]) == (0, 0, 255)
    middle = image[1, 125].astype(int)  # 50: halfway between the two entries
    assert (abs(middle - (127.5, 0, 127.5, 255)) <= 1).all(), middle
    assert image[0, 0, 3] == 0


def cone_in(xll: float, yll: float, cell_size: float):
    return dict(rows=WINDOW["rows"], cols=WINDOW["cols"], xll=xll, yll=yll, cell_size=cell_size)


# The hillshade's scale: degrees from --a_srs when given, else from the extent and cell size.
@pytest.mark.parametrize("window,args,scale,degrees", [
    (cone_in(-76.35, 7.0, 0.0005), [], 111120, True),
    (cone_in(1000.0, 2000.0, 10.0), [], 1, False),
    (cone_in(10.0, 20.0, 0.5), ["--a_srs", "EPSG:32633"], 1, False),   # projected: metres
    (cone_in(500000.0, 4100000.0, 30.0), ["--a_srs", "EPSG:4326"], 111120, True),
    (cone_in(-76.35, 7.0, 0.0005), ["--scale", "5"], 5, True),
])
def test_hillshade_scale_for_degrees_and_metres(corvane, start_server, tmp_path, window, args,
                                                scale, degrees):
    server = start_server()
    client = server.client()
    client.window_make(**window)
    client.write_window("cone", cone())
    auto = tmp_path / "auto.png"
    report = render_json(corvane, server, "cone", str(auto), "--hillshade", "--ramp", "gray",
                         *args)
    assert report["hillshade_scale"] == scale
    if "--scale" not in args:
        assert report["degrees"] is degrees
    # The picture is the one the scale makes, and a wrong scale makes another.
    same, other = tmp_path / "same.png", tmp_path / "other.png"
    render(corvane, server, "cone", str(same), "--hillshade", "--ramp", "gray", "--scale",
           str(scale))
    render(corvane, server, "cone", str(other), "--hillshade", "--ramp", "gray", "--scale",
           str(scale * 1000 if scale == 1 else 1))
    np.testing.assert_array_equal(read_png(auto), read_png(same))
    assert (read_png(other) != read_png(same)).any()


def test_grid_outside_the_window_is_refused(corvane, start_server, tmp_path):
    server = start_server()
    client = server.client()
    client.window_make(**WINDOW)
    client.write_window("cone", cone())
    other = start_server()
    other.client().window_make(rows=10, cols=10, xll=0.0, yll=0.0, cell_size=1.0)
    # The grid lives under the first server's root: copy it over to the second one.
    shutil.copytree(server.root / "cone", other.root / "cone")
    result = subprocess.run([str(corvane), "--port", str(other.port), "render", "cone",
                             str(tmp_path / "x.png")], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1 and "does not overlap" in result.stderr
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("args,code", [
    ([], 2),
    (["cone"], 2),
    (["cone", "x.png", "--ramp", "rainbow"], 2),
    (["cone", "x.png", "--block", "1", "2", "3"], 2),
    (["cone", "x.png", "--block", "0", "0", "0", "5"], 2),
    (["no_such_grid", "x.png"], 1),
    (["cone", "x.png", "--min", "5", "--max", "1"], 2),
    (["cone", "x.png", "--min", "low"], 2),
    (["cone", "x.png", "--width", "0"], 2),
    (["cone", "x.png", "--outsize", "0", "0"], 2),
    (["cone", "x.png", "--outsize", "10"], 2),
    (["cone", "x.png", "--outsize", "10", "10", "--width", "5"], 2),
    (["cone", "x.png", "--scale", "-1"], 2),
    (["cone", "x.png", "--ramp", "gray", "--color-file", "c.txt"], 2),
    (["cone", "x.png", "--a_srs", "EPSG:nonsense"], 2),
    (["cone", "x.png", "--color-file", "no_such_colours.txt"], 2),
])
def test_errors(corvane, solid_server, tmp_path, args, code):
    solid_server.client().window_make(**WINDOW, allow_existing=True)
    args = [str(tmp_path / a) if a == "x.png" else a for a in args]
    result = render(corvane, solid_server, *args, check=False)
    assert result.returncode == code, result.stderr
    assert result.stderr.strip()


def test_unwritable_output(corvane, server_with_cone, tmp_path):
    result = render(corvane, server_with_cone, "cone", str(tmp_path / "no" / "dir" / "x.png"),
                    check=False)
    assert result.returncode == 1 and "cannot write" in result.stderr


def test_help(corvane):
    result = subprocess.run([str(corvane), "render", "--help"], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0 and "usage: corvane render" in result.stdout
