"""The Python client against the real server: every method, the errors it raises, and cell
round trips with missing cells in both memory modes (cells in memory; block by block)."""

from __future__ import annotations

import contextlib
import socket
import threading

import numpy as np
import pytest

import corvane
from conftest import WINDOW, free_port
from corvane import CorvaneConnectionError, CorvaneError, CorvaneProtocolError, ErrorCode
from corvane import codec
from corvane import packets as pk


@contextlib.contextmanager
def raises_code(code: ErrorCode):
    """Expects a CorvaneError carrying `code` and its name."""
    with pytest.raises(CorvaneError) as info:
        yield info
    assert (info.value.code, info.value.name) == (code, code.name), str(info.value)


def make_window(client: corvane.Client) -> corvane.Window:
    return client.window_make(**WINDOW, allow_existing=True)


def sample_floats(seed: int = 1) -> np.ndarray:
    """A window-sized float grid with missing cells (NaN) in a pattern and a block."""
    rng = np.random.default_rng(seed)
    cells = rng.normal(100.0, 25.0, (WINDOW["rows"], WINDOW["cols"])).astype("<f4")
    cells[::7, ::5] = np.nan
    cells[40:60, 100:130] = np.nan
    return cells


@pytest.fixture(scope="module", params=["solid", "hollow"])
def server(request, solid_server, hollow_server):
    """Each memory mode's server, with the access window made."""
    chosen = solid_server if request.param == "solid" else hollow_server
    make_window(chosen.client())
    return chosen


# --- Before any window ----------------------------------------------------------------------

def test_requests_that_need_a_window_answer_no_access_window(start_server):
    client = start_server().client()
    client.ping()
    calls = [
        lambda: client.window_get(),
        lambda: client.load("g"),
        lambda: client.create("g"),
        lambda: client.block_load("g", 0, 0, 1, 1),
        lambda: client.write("g", np.zeros((2, 2), "<f4")),
    ]
    for call in calls:
        with raises_code(ErrorCode.ErrGridNoAccessWindow):
            call()
    with raises_code(ErrorCode.ErrGridCannotFind):  # describe needs no window
        client.describe("g")


# --- Access window --------------------------------------------------------------------------

def test_window_reports_geometry_and_mode(solid_server, hollow_server):
    for srv, block_only in ((solid_server, False), (hollow_server, True)):
        w = make_window(srv.client())
        assert (w.rows, w.cols, w.xll, w.yll, w.cell_size) == \
            (WINDOW["rows"], WINDOW["cols"], WINDOW["xll"], WINDOW["yll"], WINDOW["cell_size"])
        assert w.block_only is block_only
        assert srv.client().window_get() == w


def test_first_window_stays_in_force(server):
    client = server.client()
    client.create("extent_src")
    with raises_code(ErrorCode.ErrGridAccessWindowExists) as info:
        client.window_make(10, 10, 0.0, 0.0, 1.0)
    assert info.value.response.m_GrdCountY == WINDOW["rows"]
    kept = client.window_make(10, 10, 0.0, 0.0, 1.0, allow_existing=True)
    assert (kept.rows, kept.cols, kept.cell_size) == (WINDOW["rows"], WINDOW["cols"], 10.0)
    with raises_code(ErrorCode.ErrGridAccessWindowExists) as info:
        client.window_set("extent_src")
    assert info.value.response.m_GrdCountY == WINDOW["rows"]
    assert client.window_set("extent_src", allow_existing=True) == kept
    client.kill("extent_src")


# --- Grids ----------------------------------------------------------------------------------

def test_describe_missing_grid(server):
    with raises_code(ErrorCode.ErrGridCannotFind) as info:
        server.client().describe("no_such_grid")
    assert info.value.code == -10007 and info.value.name == "ErrGridCannotFind"
    assert info.value.response.m_GridName == "no_such_grid"


def test_create_describe_list_copy_kill(server):
    client = server.client()
    path = client.create("made", pk.CELL_INT)
    assert path == str(server.root / "made")
    info = client.describe("made")
    assert (info.path, info.cell_type, info.rows, info.cols, info.cell_size) == \
        (path, 1, WINDOW["rows"], WINDOW["cols"], WINDOW["cell_size"])
    assert (info.xll, info.yll) == (WINDOW["xll"], WINDOW["yll"])
    with raises_code(ErrorCode.ErrGridAlreadyExists):
        client.create("made")

    assert client.copy("made", "made_copy") == (path, str(server.root / "made_copy"))
    with raises_code(ErrorCode.ErrGridAlreadyExists):
        client.copy("made", "made_copy")
    with raises_code(ErrorCode.ErrGridCannotFind):
        client.copy("absent", "elsewhere")
    assert {"made", "made_copy"} <= set(client.list())
    assert {"made", "made_copy"} <= set(client.list(str(server.root)))

    assert client.kill("made_copy") == str(server.root / "made_copy")
    with raises_code(ErrorCode.ErrGridCannotFind):
        client.kill("made_copy")
    assert "made_copy" not in client.list()
    client.kill("made")


def test_list_of_a_missing_folder(server):
    with raises_code(ErrorCode.ErrGridCannotFind):
        server.client().list(str(server.root / "not_a_folder"))


def test_names_outside_the_root_are_not_grids(server):
    client = server.client()
    with raises_code(ErrorCode.ErrGridCannotFind):
        client.list("/")
    with raises_code(ErrorCode.ErrGridCannotCreate):
        client.create("../escaped")


# --- Cells ----------------------------------------------------------------------------------

def test_float_grid_round_trip_with_missing_cells(server):
    client = server.client()
    cells = sample_floats()
    client.write_window("floats", cells, max_block_cells=7919)  # many uneven blocks
    back = client.read_window("floats")
    assert back.dtype == np.dtype("<f4") and back.shape == cells.shape
    np.testing.assert_array_equal(back, cells)  # NaN where missing, bit-equal elsewhere

    filled = client.read_window("floats", missing=-9999.0)
    np.testing.assert_array_equal(filled, np.where(np.isnan(cells), np.float32(-9999), cells))

    masked = client.read_window("floats", masked=True)
    np.testing.assert_array_equal(np.ma.getmaskarray(masked), np.isnan(cells))
    np.testing.assert_array_equal(masked.compressed(), cells[~np.isnan(cells)])

    info = client.describe("floats")
    valid = cells[~np.isnan(cells)].astype(np.float64)
    assert info.cell_type == 2
    assert info.stat_min == pytest.approx(valid.min()) and info.stat_max == pytest.approx(valid.max())
    assert info.stat_mean == pytest.approx(valid.mean(), rel=1e-6)
    client.kill("floats")


def test_integer_grid_round_trip_with_missing_given_by_the_caller(server):
    client = server.client()
    cells = np.arange(WINDOW["rows"] * WINDOW["cols"], dtype="<i4").reshape(
        WINDOW["rows"], WINDOW["cols"]) - 5000
    cells[::3, 1::4] = -1
    client.write_window("ints", cells, missing=-1)
    back = client.read_window("ints", masked=True)
    assert back.dtype == np.dtype("<i4")
    np.testing.assert_array_equal(np.ma.getmaskarray(back), cells == -1)
    np.testing.assert_array_equal(back.filled(-1), cells)
    np.testing.assert_array_equal(client.read_window("ints", missing=0),
                                  np.where(cells == -1, 0, cells))
    client.kill("ints")


def test_whole_grid_requests_in_each_mode(server):
    client = server.client()
    cells = sample_floats(2)
    if server.client().window_get().block_only:
        with raises_code(ErrorCode.ErrGridTooBig):
            client.write("whole", cells)
        client.create("whole")
        with raises_code(ErrorCode.ErrGridTooBig):
            client.load("whole")
    else:
        assert client.write("whole", cells) == str(server.root / "whole")
        np.testing.assert_array_equal(client.load("whole"), cells)
        with raises_code(ErrorCode.ErrGridBadDimensions):
            client.write("whole", cells[:-1])
        np.testing.assert_array_equal(client.load("whole"), cells)  # unchanged
    client.kill("whole")


def test_blocks_partly_outside_and_transparency(server):
    client = server.client()
    rows, cols = WINDOW["rows"], WINDOW["cols"]
    client.write_window("blocks", np.full((rows, cols), 5.0, "<f4"))

    patch = np.array([[1, np.nan, 3], [4, 5, np.nan]], "<f4")
    client.block_write("blocks", 10, 20, patch)  # replace: NaN becomes missing
    got = client.block_load("blocks", 10, 20, 2, 3)
    np.testing.assert_array_equal(got, patch)

    client.block_write("blocks", 10, 20, np.full((2, 3), np.nan, "<f4"), transparency=1)
    np.testing.assert_array_equal(client.block_load("blocks", 10, 20, 2, 3), patch)

    client.block_write("blocks", 10, 20, np.ones((2, 3), "<f4"), transparency=2)
    np.testing.assert_array_equal(client.block_load("blocks", 10, 20, 2, 3),
                                  np.array([[2, 1, 4], [5, 6, 1]], "<f4"))

    # A block over the south-east corner: the outside cells read as missing and are dropped
    # on write.
    client.block_write("blocks", rows - 1, cols - 1, np.full((2, 2), 9.0, "<f4"))
    corner = client.block_load("blocks", rows - 1, cols - 1, 2, 2, missing=-1.0)
    np.testing.assert_array_equal(corner, [[9, -1], [-1, -1]])
    whole = client.read_window("blocks")
    assert whole[rows - 1, cols - 1] == 9.0 and whole[rows - 2, cols - 2] == 5.0

    as_ints = client.block_load("blocks", 10, 20, 2, 3, cell_type=pk.CELL_INT, masked=True)
    assert as_ints.dtype == np.dtype("<i4")
    np.testing.assert_array_equal(as_ints.filled(0), [[2, 1, 4], [5, 6, 1]])
    client.kill("blocks")


def test_large_grid_moves_in_one_request_each_way(start_server):
    # 4 MiB of cells: many reads on the way back, the cells sent without an extra copy.
    client = start_server().client()
    client.window_make(1024, 1024, 0.0, 0.0, 1.0)
    cells = np.random.default_rng(3).random((1024, 1024), dtype=np.float32)
    cells[::97] = np.nan
    client.write("big", cells)
    np.testing.assert_array_equal(client.load("big"), cells)


# --- Protocol-level answers ------------------------------------------------------------------

def test_wrong_signature_and_malformed_requests(server):
    client = server.client()
    ping = pk.make_request(pk.CVtrPk_PingServer, pk.ActionID.PingServer)
    ping.m_Signature = "vantrel_v1.2"
    assert client.exchange(ping).m_ErrorCode == ErrorCode.ErrPackVersion
    # A class that does not carry the action asked for.
    odd = pk.make_request(pk.CVtrPk_GridDescribe, pk.ActionID.BlockLoad, m_GridName="x")
    assert client.exchange(odd).m_ErrorCode == ErrorCode.ErrPackMalformed
    unknown = pk.make_request(pk.CVtrPk_PingServer, 99)
    with raises_code(ErrorCode.ErrPackFunction):
        client.call(unknown)
    empty = codec.decode(client.exchange_bytes(codec.encode(None)))
    assert type(empty) is pk.CVtrPacket
    assert (empty.m_ActionID, empty.m_ActionType, empty.m_ErrorCode) == (8, 2, -10004)


def test_retire_stops_the_server(start_server):
    srv = start_server()
    srv.client().retire()
    assert srv.process.wait(10) == 0
    with pytest.raises(CorvaneConnectionError):
        srv.client().ping()


# --- Connection failures --------------------------------------------------------------------

def test_nothing_listening_raises_a_connection_error():
    client = corvane.Client("127.0.0.1", free_port(), timeout=2.0)
    with pytest.raises(CorvaneConnectionError, match="cannot connect"):
        client.ping()


def _serve_once(reply: bytes, close: bool = True):
    """A listener on 127.0.0.1 that answers one connection with `reply` (or never answers)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    held = []

    def run():
        conn, _ = listener.accept()
        conn.recv(65536)
        conn.sendall(reply)
        if close:
            conn.close()
        else:
            held.append(conn)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return listener, thread, held


@pytest.mark.parametrize("reply,close,error,standard", [
    (b"", False, corvane.CorvaneTimeoutError, TimeoutError),  # silent: the deadline passes
    (b"      7b" + b"\x00" * 10, True, CorvaneConnectionError, ConnectionError),  # cut short
    (b"zzzzzzzz", True, CorvaneProtocolError, None),           # no frame header
    (b"       4" + b"abcd", True, CorvaneProtocolError, None),  # not an archive
], ids=["timeout", "closed-early", "bad-header", "bad-archive"])
def test_broken_peers(reply, close, error, standard):
    listener, thread, held = _serve_once(reply, close)
    try:
        client = corvane.Client("127.0.0.1", listener.getsockname()[1], timeout=0.5)
        with pytest.raises(error) as info:
            client.ping()
        if standard is not None:  # what code written for sockets catches
            assert isinstance(info.value, standard) and isinstance(info.value, ConnectionError)
        else:
            assert not isinstance(info.value, OSError)
    finally:
        thread.join(2)
        for conn in held:
            conn.close()
        listener.close()


# --- Tiling ---------------------------------------------------------------------------------

@pytest.mark.parametrize("rows,cols,max_cells", [
    (300, 250, 7919),  # bands of whole rows, a short last band
    (3, 10, 4),        # rows wider than a block: pieces of rows
    (5, 7, 1),
    (1, 1, 1000),
    (0, 5, 10),
])
def test_tiles_cover_every_cell_once_within_the_limit(rows, cols, max_cells):
    from corvane.client import _tiles

    seen = np.zeros((rows, cols), int)
    for r0, c0, nr, nc in _tiles(rows, cols, max_cells):
        assert nr > 0 and nc > 0 and nr * nc <= max_cells
        seen[r0:r0 + nr, c0:c0 + nc] += 1
    assert (seen == 1).all()
