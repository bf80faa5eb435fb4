"""`corvane render`: the PNG's size, transparent missing cells, the colour ramp's ends, blocks,
both memory modes, the hillshade's light direction, and the command's errors."""

from __future__ import annotations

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
    client.window_make(**WINDOW)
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
    client.window_make(**WINDOW)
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


def test_integer_grids(corvane, solid_server, tmp_path):
    client = solid_server.client()
    client.window_make(**WINDOW)
    cells = np.full((WINDOW["rows"], WINDOW["cols"]), 7, "<i4")
    cells[0] = -1
    client.write_window("flat_ints", cells, missing=-1)
    cells[1, 0] = -2**31  # a valid cell, not the server's missing value
    client.write_window("low_ints", cells, missing=-1)
    flat, low = tmp_path / "flat.png", tmp_path / "low.png"
    render(corvane, solid_server, "flat_ints", str(flat))
    render(corvane, solid_server, "low_ints", str(low))

    image = read_png(flat)  # all valid cells equal: one colour
    assert (image[0, :, 3] == 0).all() and (image[1:, :, 3] == 255).all()
    assert len(np.unique(image[1:, :, :3].reshape(-1, 3), axis=0)) == 1

    image = read_png(low)
    assert (image[0, :, 3] == 0).all() and (image[1:, :, 3] == 255).all()
    assert tuple(image[1, 0, :3]) == TERRAIN_LOW and tuple(image[2, 0, :3]) == TERRAIN_HIGH


@pytest.mark.parametrize("args,code", [
    ([], 2),
    (["cone"], 2),
    (["cone", "x.png", "--ramp", "rainbow"], 2),
    (["cone", "x.png", "--block", "1", "2", "3"], 2),
    (["cone", "x.png", "--block", "0", "0", "0", "5"], 2),
    (["no_such_grid", "x.png"], 1),
])
def test_errors(corvane, solid_server, tmp_path, args, code):
    solid_server.client().window_make(**WINDOW)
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
