"""The Python client as Python users expect it: the README's example, the defaults shared with
the `corvane` command, the context manager, standard exception classes, GDAL-style geometry,
and read_window / write_window choosing or refusing the access window."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import corvane
from conftest import Server, free_port, program
from corvane import CorvaneError, CorvaneWindowError, ErrorCode

REPO = Path(__file__).resolve().parents[2]

# The demo root's grids: 512 x 512 cells of 30 m, lower-left corner (500000, 4100000).
DEMO = dict(rows=512, cols=512, xll=500000.0, yll=4100000.0, cell_size=30.0)


@pytest.fixture
def demo_server(tmp_path):
    """A freshly started server over a demo root: no access window yet."""
    root = tmp_path / "root"
    made = subprocess.run([str(program("corvane-demo-root")), str(root)], capture_output=True,
                          text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    server = Server(root)
    yield server
    server.stop()


def first_python_block(markdown: str) -> str:
    match = re.search(r"```python\n(.*?)```", markdown, re.S)
    assert match, "the README has no Python example"
    return match.group(1)


def test_readme_example_runs_as_written_on_a_fresh_server(demo_server):
    code = first_python_block((REPO / "README.md").read_text())
    env = dict(os.environ, CORVANE_PORT=str(demo_server.port))
    env.pop("CORVANE_HOST", None)
    env.pop("PYTHONPATH", None)  # the example finds the module itself
    result = subprocess.run([sys.executable, "-c", code], cwd=str(REPO), env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "(512, 512)" in result.stdout, result.stdout


# --- Defaults, shared with the `corvane` command ---------------------------------------------

@pytest.mark.parametrize("env,args,expected", [
    ({}, {}, ("127.0.0.1", 7100)),
    ({"CORVANE_HOST": "gridhost", "CORVANE_PORT": "7200"}, {}, ("gridhost", 7200)),
    ({"CORVANE_HOST": "gridhost", "CORVANE_PORT": "7200"}, {"host": "h2", "port": 7300},
     ("h2", 7300)),
    ({"CORVANE_HOST": "", "CORVANE_PORT": " "}, {}, ("127.0.0.1", 7100)),
])
def test_host_and_port_defaults(monkeypatch, env, args, expected):
    for name in ("CORVANE_HOST", "CORVANE_PORT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    client = corvane.Client(**args)
    assert (client.host, client.port) == expected


@pytest.mark.parametrize("port", ["seventy", "0", "65536", "-1"])
def test_bad_port_in_the_environment(monkeypatch, port):
    monkeypatch.setenv("CORVANE_PORT", port)
    with pytest.raises(ValueError, match="CORVANE_PORT"):
        corvane.Client()


def test_environment_reaches_the_server(demo_server, monkeypatch):
    monkeypatch.setenv("CORVANE_PORT", str(demo_server.port))
    corvane.Client().ping()


def test_context_manager_closes_the_client(demo_server):
    with demo_server.client() as client:
        client.ping()
    with pytest.raises(ValueError, match="closed"):
        client.ping()


def test_failures_without_an_answer_are_standard_exceptions():
    client = corvane.Client("127.0.0.1", free_port(), timeout=2.0)
    with pytest.raises(ConnectionError) as info:
        client.ping()
    assert isinstance(info.value, CorvaneError) and not isinstance(info.value, TimeoutError)


# --- Geometry --------------------------------------------------------------------------------

def test_geometry_matches_gdal_on_the_stored_file(demo_server):
    gdal = pytest.importorskip("osgeo.gdal")
    with demo_server.client() as client:
        for name in ("terrain", "landcover"):
            info = client.describe(name)
            stored = [p for p in Path(info.path).iterdir() if p.suffix == ".tif"]
            assert len(stored) == 1, list(Path(info.path).iterdir())
            dataset = gdal.Open(str(stored[0]))
            assert info.transform == pytest.approx(dataset.GetGeoTransform(), abs=1e-9)
            assert info.shape == (dataset.RasterYSize, dataset.RasterXSize)
            gt = dataset.GetGeoTransform()
            assert info.bounds == pytest.approx(
                (gt[0], gt[3] + gt[5] * dataset.RasterYSize, gt[0] + gt[1] * dataset.RasterXSize,
                 gt[3]))
        window = client.window_set("terrain")
        assert (window.transform, window.bounds) == (info.transform, info.bounds)


@pytest.mark.parametrize("cell_type,dtype,is_nan,value", [
    (corvane.CELL_INT, "<i4", False, corvane.MISSING_INT),
    (corvane.CELL_FLOAT, "<f4", True, None),
])
def test_nodata_is_what_reads_give_missing_cells(demo_server, cell_type, dtype, is_nan, value):
    name = "landcover" if cell_type == corvane.CELL_INT else "terrain"
    with demo_server.client() as client:
        info = client.describe(name)
        assert info.dtype == np.dtype(dtype)
        assert np.isnan(info.nodata) if is_nan else info.nodata == value
        cells = client.read_window(name)
        masked = client.read_window(name, masked=True)
        marked = np.isnan(cells) if is_nan else cells == info.nodata
        np.testing.assert_array_equal(marked, np.ma.getmaskarray(masked))
        if name == "terrain":
            assert marked.any()  # the demo terrain has missing cells


# --- The access window chosen or refused -----------------------------------------------------

def test_read_window_sets_the_window_from_the_grid_on_a_fresh_server(demo_server):
    with demo_server.client() as client:
        with pytest.raises(CorvaneError) as info:
            client.window_get()
        assert info.value.code == ErrorCode.ErrGridNoAccessWindow
        cells = client.read_window("terrain")
        window = client.window_get()
        assert cells.shape == window.shape == (DEMO["rows"], DEMO["cols"])
        assert (window.xll, window.yll, window.cell_size) == \
            (DEMO["xll"], DEMO["yll"], DEMO["cell_size"])


def test_write_window_sets_the_window_from_an_existing_grid(demo_server):
    with demo_server.client() as client:
        cells = np.full((DEMO["rows"], DEMO["cols"]), 3, "<i4")
        client.write_window("landcover", cells)
        assert client.window_get().shape == cells.shape
        np.testing.assert_array_equal(client.read_window("landcover"), cells)


def test_write_window_of_a_new_grid_needs_a_window(demo_server):
    with demo_server.client() as client:
        with pytest.raises(CorvaneError, match="window_make") as info:
            client.write_window("fresh", np.zeros((4, 4), "<f4"))
        assert info.value.code == ErrorCode.ErrGridNoAccessWindow
        assert "fresh" not in client.list()


# Windows around the demo grids (whose extent is 500000..515360 by 4100000..4115360).
@pytest.mark.parametrize("window,overlaps", [
    (dict(rows=10, cols=10, xll=0.0, yll=0.0, cell_size=30.0), False),           # far away
    (dict(rows=10, cols=10, xll=515360.0, yll=4100000.0, cell_size=30.0), False),  # touches east
    (dict(rows=10, cols=10, xll=499700.0, yll=4099700.0, cell_size=30.0), False),  # touches SW
    (dict(rows=20, cols=20, xll=515060.0, yll=4115060.0, cell_size=30.0), True),  # NE corner
    (dict(rows=4, cols=4, xll=505000.0, yll=4105000.0, cell_size=7.5), True),     # inside
])
def test_grid_outside_the_window_is_refused(demo_server, window, overlaps):
    with demo_server.client() as client:
        client.window_make(**window)
        before = client.describe("terrain")
        if overlaps:
            cells = client.read_window("terrain")
            assert cells.shape == (window["rows"], window["cols"])
            return
        with pytest.raises(CorvaneWindowError, match="does not overlap") as info:
            client.read_window("terrain")
        assert isinstance(info.value, ValueError)
        with pytest.raises(CorvaneWindowError):
            client.write_window("terrain", np.zeros((window["rows"], window["cols"]), "<f4"))
        assert client.describe("terrain") == before  # the stored grid did not move
