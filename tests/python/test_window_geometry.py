"""read_window against a server whose window any client may replace (VTR_IO_MODE=2): the
geometry every answer carries is checked, so a read whose window another client replaced
midway is read again in the window in force, or refused with CorvaneWindowError naming the
grid, never answered with cells of two geometries. And NaN cells written raw read as missing."""

from __future__ import annotations

import math
from typing import Callable, Optional

import numpy as np
import pytest

import corvane
from corvane import CorvaneWindowError
from corvane import packets as pk
from corvane.packets import ActionID

# Window A: the grid "a"'s own. The others overlap it, so "a" can be read through each.
A = dict(rows=300, cols=250, xll=1000.0, yll=2000.0, cell_size=10.0)
COARSER = dict(rows=160, cols=140, xll=1000.0, yll=2000.0, cell_size=20.0)
SHIFTED = dict(rows=300, cols=250, xll=1500.0, yll=2500.0, cell_size=10.0)  # same cell size
LARGER = dict(rows=400, cols=300, xll=1000.0, yll=2000.0, cell_size=10.0)  # more cells than A


class Interfering(corvane.Client):
    """A client that lets `act` run just before `times` of its requests for cells (all of
    them: None) after the first `after` ones, as if another client's request were served
    between two of its own."""

    def __init__(self, port: int, act: Callable[[], None], times: Optional[int] = 1,
                 after: int = 0) -> None:
        super().__init__("127.0.0.1", port, 20.0)
        self.act, self.times, self.after = act, times, after

    def exchange(self, request, *args, **kwargs):
        cells = request.m_ActionID in (ActionID.GridLoad, ActionID.BlockLoad)
        if cells and self.after > 0:
            self.after -= 1
        elif cells and self.times != 0:
            if self.times is not None:
                self.times -= 1
            self.act()
        return super().exchange(request, *args, **kwargs)


@pytest.fixture(params=["solid", "hollow"])
def mode2(request, start_server):
    """A mode-2 server holding grid "a" (window A, cell (r, c) = r * 1000 + c) and the window
    A; hollow: it serves that window block by block."""
    env = {"VTR_IO_MODE": "2"}
    if request.param == "hollow":
        env["VTR_RAM_CEILING_MB"] = "1"
    server = start_server(env)
    with server.client() as client:
        window = client.window_make(**A)
        assert window.block_only == (request.param == "hollow")
        rows, cols = np.mgrid[0:A["rows"], 0:A["cols"]]
        client.write_window("a", (rows * 1000 + cols).astype("<f4"))
    server.block_only = request.param == "hollow"
    return server


# Replaced before the first request for cells, or (block by block) between the first block
# and the second.
@pytest.mark.parametrize("other,after",
                         [(COARSER, 0), (COARSER, 1), (SHIFTED, 1), (LARGER, 0)],
                         ids=["coarser-first", "coarser-between", "shifted-between", "larger"])
def test_a_window_replaced_midway_is_read_again_in_the_window_in_force(mode2, other, after):
    if after and not mode2.block_only:
        pytest.skip("a whole-grid read is one request")
    bystander = mode2.client()
    reader = Interfering(mode2.port, lambda: bystander.window_make(**other), after=after)
    cells = reader.read_window("a", max_block_cells=20000)
    now = bystander.window_get()
    assert (now.rows, now.cols, now.xll) == (other["rows"], other["cols"], other["xll"])
    # The cells of one read in the window in force, not a mixture of two windows.
    expected = bystander.read_window("a")
    assert cells.shape == expected.shape == now.shape
    np.testing.assert_array_equal(cells, expected)


def test_a_read_for_an_expected_window_is_refused_in_another(mode2):
    bystander = mode2.client()
    expected = bystander.window_get()
    reader = Interfering(mode2.port, lambda: bystander.window_make(**COARSER))
    with pytest.raises(CorvaneWindowError, match="'a'"):
        reader.read_window("a", window=expected)
    # Asked for a window that is no longer in force at all, it is refused before any cell.
    with pytest.raises(CorvaneWindowError, match="'a'.*another client"):
        bystander.read_window("a", window=expected)
    # The geometry an answer carries is checked for single requests as well.
    with pytest.raises(CorvaneWindowError, match="'a'"):
        bystander.block_load("a", 0, 0, 2, 2, window=expected)
    if not mode2.block_only:
        with pytest.raises(CorvaneWindowError, match="'a'"):
            bystander.load("a", window=expected)


def test_a_window_that_keeps_changing_is_refused(mode2):
    bystander = mode2.client()
    windows = [A, COARSER]

    def swap():
        windows.reverse()
        bystander.window_make(**windows[0])

    reader = Interfering(mode2.port, swap, times=None)
    with pytest.raises(CorvaneWindowError, match="'a'"):
        reader.read_window("a", max_block_cells=20000)


def test_nan_written_raw_reads_as_missing_and_stays_out_of_the_statistics(mode2):
    """A client of its own (not this one, which sends NaN as the missing value) writes NaN."""
    nan = math.nan
    with mode2.client() as client:
        request = client._request(
            pk.CVtrPk_BlockOp, ActionID.BlockWrite, m_GridName="a", m_GrdCellType=pk.CELL_FLOAT,
            m_GrdCountY=1, m_GrdCountX=4, m_BlkMinY=0, m_BlkMaxX=0, m_MissingINT=pk.MISSING_INT,
            m_MissingFLT=pk.MISSING_FLOAT, m_Transparency=0,
            m_BlkDataFLT=np.array([nan, 7.5, nan, -1e9], "<f4"))
        client.call(request)
        masked = client.read_window("a", masked=True)
        assert list(np.ma.getmaskarray(masked)[0, :5]) == [True, False, True, False, False]
        np.testing.assert_array_equal(client.block_load("a", 0, 0, 1, 4, missing=-1.0),
                                      [[-1.0, 7.5, -1.0, -1e9]])
        info = client.describe("a")
        assert info.stat_min == -1e9 and not math.isnan(info.stat_mean)
