"""A blocking client for the Corvane grid server.

Each call opens one TCP connection, sends one framed request, reads one framed response and
closes the connection, with a deadline over the whole exchange.  A response whose error code is
not ``ErrNone`` raises :class:`~corvane.errors.CorvaneError` carrying the code and its name.

Cells travel as 2-D numpy arrays of shape (rows, columns), row 0 being the northern edge of the
access window.  Integer grids give '<i4' arrays and float grids '<f4' arrays.  Missing cells:

* on reading, they take the value the caller asks for (``missing=``), by default NaN in float
  grids and ``MISSING_INT`` (-2147483647) in integer grids; with ``masked=True`` the result is a
  numpy masked array whose mask marks them;
* on writing, NaN cells, masked cells and cells equal to ``missing=`` are sent as missing.  The
  client always sends the server's own missing values as the packet's missing values, so that
  solid and block-only servers merge the same way whatever cell type the grid has.
"""

from __future__ import annotations

import math
import numbers
import os
import socket
import time
from dataclasses import dataclass
from typing import Callable, Iterator, List, Optional, Tuple, Union

import numpy as np

from . import codec, frame
from . import packets as pk
from .errors import (CorvaneConnectionError, CorvaneError, CorvaneProtocolError,
                     CorvaneTimeoutError, CorvaneWindowError)
from .packets import ActionID, CVtrPacket, ErrorCode

ArrayLike = Union[np.ndarray, "np.ma.MaskedArray"]

# Largest number of cells read or written in one block by read_window and write_window.
DEFAULT_MAX_BLOCK_CELLS = 1 << 20

_RECV_CHUNK = 1 << 20

# Room in an answer for the texts the server writes into it (full paths, names), and the bytes a
# GridList answer may take with its names: far more than any folder's listing.
_TEXT_ROOM = 64 * 1024
LARGEST_LISTING = 64 << 20

# progress(done, total): bytes of the request sent, then of the response received.
Progress = Callable[[int, int], None]

# Where a client connects when it is not told: the environment, else this machine's port 7100
# (the same defaults as the `corvane` command).
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 7100


class _Geometry:
    """Rows, columns, lower-left corner and square cells, seen the way GDAL and rasterio do."""
    rows: int
    cols: int
    xll: float
    yll: float
    cell_size: float

    @property
    def shape(self) -> Tuple[int, int]:
        """(rows, columns), the shape of the arrays that hold the cells."""
        return (self.rows, self.cols)

    @property
    def transform(self) -> Tuple[float, float, float, float, float, float]:
        """GDAL's geotransform: x of the west edge, cell width, 0, y of the north edge, 0,
        minus the cell height. Works as `rasterio.Affine.from_gdal(*transform)`."""
        return (self.xll, self.cell_size, 0.0, self.yll + self.rows * self.cell_size, 0.0,
                -self.cell_size)

    @property
    def bounds(self) -> Tuple[float, float, float, float]:
        """(west, south, east, north): rasterio's (left, bottom, right, top)."""
        return (self.xll, self.yll, self.xll + self.cols * self.cell_size,
                self.yll + self.rows * self.cell_size)

    def overlaps(self, other: "_Geometry") -> bool:
        """True when the two rectangles share an area (touching edges do not count)."""
        a, b = self.bounds, other.bounds
        tolerance = 1e-9 * max(abs(self.cell_size), abs(other.cell_size), 1e-300)
        return (min(a[2], b[2]) - max(a[0], b[0]) > tolerance and
                min(a[3], b[3]) - max(a[1], b[1]) > tolerance)


@dataclass(frozen=True)
class Window(_Geometry):
    """The access window in force: rows, columns, lower-left corner and cell size."""
    rows: int
    cols: int
    xll: float
    yll: float
    cell_size: float
    block_only: bool  # True: whole-grid load and write are refused, cells move in blocks

    @classmethod
    def from_packet(cls, p: CVtrPacket) -> "Window":
        return cls(p.m_GrdCountY, p.m_GrdCountX, p.m_CoordXLL, p.m_CoordYLL, p.m_CellSize,
                   bool(p.m_BlockOnly))


@dataclass(frozen=True)
class GridInfo(_Geometry):
    """A stored grid's description: its own extent (not the window's) and cell statistics."""
    path: str
    cell_type: int  # 1 integer cells, 2 float cells
    rows: int
    cols: int
    xll: float
    yll: float
    cell_size: float
    stat_min: float
    stat_max: float
    stat_mean: float
    stat_std_dev: float

    @property
    def nodata(self) -> float:
        """The value that marks missing cells in what `read_window`, `load` and `block_load`
        return by default: NaN in float grids, MISSING_INT in integer grids."""
        return pk.MISSING_INT if self.cell_type == pk.CELL_INT else math.nan

    @property
    def dtype(self) -> np.dtype:
        """The numpy type of the grid's cells ('<i4' or '<f4')."""
        return pk.INT_DTYPE if self.cell_type == pk.CELL_INT else pk.FLOAT_DTYPE


def _default_port() -> int:
    text = os.environ.get("CORVANE_PORT", "").strip()
    if not text:
        return DEFAULT_PORT
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise ValueError(f"CORVANE_PORT={text!r} is not a port number (1 to 65535)")
    return int(text)


# The longest deadline an exchange may be given, in seconds (a day), as for the CLI.
MAX_TIMEOUT_S = 86400.0


def _checked_timeout(timeout: float) -> float:
    """The deadline in seconds; anything but a number above 0 and at most a day is refused, since
    the socket would take 0 as "do not wait" and refuse others only at the first exchange."""
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real) \
            or not 0 < timeout <= MAX_TIMEOUT_S:
        raise ValueError(f"timeout={timeout!r} is not a number of seconds above 0 and at most "
                         f"{MAX_TIMEOUT_S:g}")
    return float(timeout)


class Client:
    """Talks to one server. Safe to use from one thread at a time per object.

    Every request opens a connection of its own, so a client holds nothing between calls; as
    a context manager (``with Client() as c:``) it refuses further calls once the block ends.
    """

    def __init__(self, host: Optional[str] = None, port: Optional[int] = None,
                 timeout: float = 30.0, client_text: str = "corvane-python") -> None:
        """`host` and `port` default to the environment's CORVANE_HOST and CORVANE_PORT, else
        127.0.0.1 and 7100; `timeout` (seconds) bounds each whole exchange; `client_text` goes
        into every request and shows in the server's log."""
        self.host = host if host else (os.environ.get("CORVANE_HOST", "").strip() or DEFAULT_HOST)
        self.port = int(port) if port is not None else _default_port()
        self.timeout = _checked_timeout(timeout)
        self.client_text = client_text
        self.closed = False

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def close(self) -> None:
        """Ends the use of this client; later calls raise ValueError."""
        self.closed = True

    def __repr__(self) -> str:
        return f"Client({self.host!r}, {self.port}, timeout={self.timeout:g})"

    # --- Exchanges ---------------------------------------------------------------------------

    def exchange_bytes(self, payload: Union[bytes, List[Union[bytes, memoryview]]],
                       largest_answer: int = frame.MAX_PAYLOAD,
                       progress: Optional["Progress"] = None, receiving: bool = True) -> bytes:
        """Sends one framed payload (bytes, or consecutive pieces of it) and returns the
        payload of the response frame. A response frame that announces more than
        `largest_answer` bytes is refused (CorvaneProtocolError) before anything is read into
        memory for it. `progress(done, total)` is called as the response's bytes come in, or
        (`receiving` False) as the request's go out."""
        if self.closed:
            raise ValueError("request on a closed corvane.Client")
        pieces = [payload] if isinstance(payload, (bytes, bytearray, memoryview)) else payload
        deadline = time.monotonic() + self.timeout
        where = f"{self.host}:{self.port}"
        try:
            sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        except socket.timeout as exc:
            raise CorvaneTimeoutError(f"cannot connect to {where}: timed out after "
                                      f"{self.timeout:g} s") from exc
        except OSError as exc:
            raise CorvaneConnectionError(f"cannot connect to {where}: {exc.strerror or exc}") \
                from exc
        with sock:
            try:
                size = sum(memoryview(piece).nbytes for piece in pieces)
                sent = 0
                for piece in _coalesced([frame.format_header(size)] + list(pieces)):
                    for part in _steps(piece) if progress else (piece,):
                        sock.settimeout(_left(deadline))
                        sock.sendall(part)
                        if progress and not receiving:
                            sent += memoryview(part).nbytes
                            progress(max(0, sent - frame.HEADER_SIZE), size)
                header = self._receive(sock, frame.HEADER_SIZE, deadline)
                size = frame.parse_header(header)
                if size is None:
                    raise CorvaneProtocolError(f"response from {where} has a bad frame header "
                                               f"{header!r}")
                if size > largest_answer:
                    raise CorvaneProtocolError(
                        f"{where}: the answer announces {size} bytes, more than the "
                        f"{largest_answer} that can answer this request; refused")
                return self._receive(sock, size, deadline, progress if receiving else None)
            except socket.timeout as exc:
                raise CorvaneTimeoutError(
                    f"no complete response from {where} within {self.timeout:g} s") from exc
            except (ConnectionResetError, BrokenPipeError) as exc:
                raise CorvaneConnectionError(
                    f"{where} closed the connection before a whole response arrived") from exc
            except OSError as exc:
                raise CorvaneConnectionError(f"exchange with {where} failed: {exc}") from exc

    def _receive(self, sock: socket.socket, size: int, deadline: float,
                 progress: Optional["Progress"] = None) -> bytes:
        # Grows with the bytes that arrive rather than trusting the announced size up front.
        chunks: List[bytes] = []
        got = 0
        while got < size:
            if progress:
                progress(got, size)
            sock.settimeout(_left(deadline))
            chunk = sock.recv(min(size - got, _RECV_CHUNK))
            if not chunk:
                raise CorvaneConnectionError(
                    f"{self.host}:{self.port} closed the connection before a whole response "
                    f"arrived ({got} of {size} bytes)")
            chunks.append(chunk)
            got += len(chunk)
        if progress:
            progress(got, size)
        return b"".join(chunks)

    def exchange(self, request: CVtrPacket, window_cells: Optional[int] = None,
                 progress: Optional["Progress"] = None) -> Optional[CVtrPacket]:
        """Sends `request` and returns the decoded response, whatever its error code. The
        response may be no larger than any that can answer the request (`largest_answer`);
        `window_cells` is the access window's rows x columns, which bound a GridLoad's.
        `progress(done, total)` follows the bytes of the direction that carries the cells:
        the request's for writes, the response's otherwise."""
        parts = codec.encode_parts(request)
        writes = request.m_ActionID in (ActionID.GridWrite, ActionID.BlockWrite)
        reply = self.exchange_bytes(parts, largest_answer(request, parts, window_cells),
                                    progress, receiving=not writes)
        try:
            return codec.decode(reply)
        except codec.ArchiveError as exc:
            raise CorvaneProtocolError(f"undecodable response: {exc}") from exc

    def call(self, request: CVtrPacket, accept: Tuple[int, ...] = (ErrorCode.ErrNone,),
             window_cells: Optional[int] = None, progress: Optional["Progress"] = None
             ) -> CVtrPacket:
        """Sends `request`; returns the response when its code is in `accept`, else raises
        CorvaneError. The response must be of the request's class (or an error report)."""
        try:
            response = self.exchange(request, window_cells, progress)
        except CorvaneError as exc:
            # Failures without an answer name what was asked, as refusals do.
            subject = _subject_text(request)
            if subject and exc.code is None:
                raise type(exc)(f"{_action_text(request)}: {exc}") from exc
            raise
        if response is None:
            raise CorvaneProtocolError("the server answered with an empty packet")
        if response.m_ErrorCode not in accept:
            raise CorvaneError(_action_text(request), response.m_ErrorCode, response)
        if type(response) is not type(request):
            raise CorvaneProtocolError(
                f"{_action_text(request)}: answered with {type(response).__name__}")
        return response

    def _request(self, cls, action: ActionID, **members):
        return pk.make_request(cls, action, self.client_text, **members)

    # --- Control -----------------------------------------------------------------------------

    def ping(self) -> None:
        """Checks that the server is alive and speaks this protocol."""
        self.call(self._request(pk.CVtrPk_PingServer, ActionID.PingServer))

    def retire(self) -> None:
        """Stops the server after it has answered."""
        self.call(self._request(pk.CVtrPk_TarvellionRetire, ActionID.TarvellionRetire))

    # --- Grids -------------------------------------------------------------------------------

    def describe(self, name: str) -> GridInfo:
        """The stored grid's own geometry and statistics; needs no access window."""
        p = self.call(self._request(pk.CVtrPk_GridDescribe, ActionID.GridDescribe,
                                    m_GridName=name))
        return GridInfo(p.m_GridName, p.m_GrdCellType, p.m_GrdCountY, p.m_GrdCountX,
                        p.m_CoordXLL, p.m_CoordYLL, p.m_CellSize, p.m_StatMin, p.m_StatMax,
                        p.m_StatMean, p.m_StatStdDev)

    def list(self, root: str = "") -> List[str]:
        """Names of the grids in `root` (the server's root folder when empty), one level deep,
        in the file system's order."""
        p = self.call(self._request(pk.CVtrPk_GridList, ActionID.GridList, m_Root=root))
        return list(p.m_GridNames)

    def create(self, name: str, cell_type: int = pk.CELL_FLOAT) -> str:
        """Creates a grid with every cell missing and the access window's geometry; returns
        its full path."""
        p = self.call(self._request(pk.CVtrPk_GridCreate, ActionID.GridCreate,
                                    m_GridName=name, m_GrdCellType=int(cell_type)))
        return p.m_GridName

    def copy(self, source: str, destination: str) -> Tuple[str, str]:
        """Copies a grid; returns the full paths of source and copy."""
        p = self.call(self._request(pk.CVtrPk_GridCopy, ActionID.GridCopy,
                                    m_SrcGridName=source, m_DstGridName=destination))
        return p.m_SrcGridName, p.m_DstGridName

    def kill(self, name: str) -> str:
        """Deletes a grid; returns its full path."""
        p = self.call(self._request(pk.CVtrPk_GridKill, ActionID.GridKill, m_GridName=name))
        return p.m_GridName

    # --- Access window -----------------------------------------------------------------------

    def window_get(self) -> Window:
        """The access window in force (ErrGridNoAccessWindow when none is set)."""
        return Window.from_packet(self.call(self._request(pk.CVtrPk_AccWndGet,
                                                          ActionID.AccWndGet)))

    def _window_or_none(self) -> Optional[Window]:
        try:
            return self.window_get()
        except CorvaneError as exc:
            if exc.code != ErrorCode.ErrGridNoAccessWindow:
                raise
            return None

    def window_set(self, name: str, allow_existing: bool = False) -> Window:
        """Sets the window to a stored grid's extent. A server keeps the first window it was
        given: with `allow_existing`, the window in force is returned instead of raising
        ErrGridAccessWindowExists."""
        accept = (ErrorCode.ErrNone, ErrorCode.ErrGridAccessWindowExists) if allow_existing \
            else (ErrorCode.ErrNone,)
        return Window.from_packet(self.call(self._request(pk.CVtrPk_AccWndSet,
                                                          ActionID.AccWndSet, m_GridName=name),
                                            accept))

    def window_make(self, rows: int, cols: int, xll: float, yll: float, cell_size: float,
                    allow_existing: bool = False) -> Window:
        """Sets the window from explicit geometry. A server keeps the first window it was
        given, answering a make with the window in force: that raises ErrGridAccessWindowExists
        (as window_set does) unless `allow_existing`, with which the window in force is
        returned. The same holds where windows are replaced, when the window stays as it was."""
        before = self._window_or_none()
        response = self.call(self._request(
            pk.CVtrPk_AccWndMake, ActionID.AccWndMake, m_GrdCountY=int(rows),
            m_GrdCountX=int(cols), m_CoordXLL=float(xll), m_CoordYLL=float(yll),
            m_CellSize=float(cell_size)))
        window = Window.from_packet(response)
        if before is not None and not allow_existing and _same_geometry(window, before):
            raise CorvaneError(
                f"window_make of {rows} x {cols} cells at ({xll:.15g}, {yll:.15g}), cell size "
                f"{cell_size:.15g} failed: the server already has an access window of "
                f"{window.rows} x {window.cols} cells ({_bounds_text(window)}), which stays as "
                f"it was (allow_existing=True takes it)", ErrorCode.ErrGridAccessWindowExists,
                response)
        return window

    # --- Cells -------------------------------------------------------------------------------

    def load(self, name: str, missing: Optional[float] = None, masked: bool = False,
             progress: Optional[Progress] = None, window: Optional[Window] = None
             ) -> ArrayLike:
        """Every cell of a grid within the access window, as a (rows, columns) array.
        Refused with ErrGridTooBig when the server is block-only (see read_window). The
        answer may hold no more cells than the window: `window` is the one in force when the
        caller knows it, else it is asked for. A `window` given is also the geometry the
        answer must have (rows, columns, corner, cell size), else CorvaneWindowError: another
        client replaced the window. `progress(done, total)` follows the bytes."""
        expected = window
        if window is None:
            window = self._window_or_none()
        cells = window.rows * window.cols if window is not None else 0
        p = self.call(self._request(pk.CVtrPk_GridOp, ActionID.GridLoad, m_GridName=name,
                                    m_MissingINT=pk.MISSING_INT, m_MissingFLT=math.nan),
                      window_cells=cells, progress=progress)
        if expected is not None:
            _check_answer(name, expected, p.m_GrdCountY, p.m_GrdCountX, p.m_CoordXLL,
                          p.m_CoordYLL, p.m_CellSize)
        is_int = p.m_GrdCellType == pk.CELL_INT
        data = p.m_GrdDataINT if is_int else p.m_GrdDataFLT
        return _finish(_shaped(data, p.m_GrdCountY, p.m_GrdCountX), missing, masked)

    def write(self, name: str, cells: ArrayLike, missing: Optional[float] = None,
              cell_type: Optional[int] = None, progress: Optional[Progress] = None) -> str:
        """Replaces a grid (creating it when absent) by `cells`, which must have the access
        window's shape; returns the grid's full path. Refused with ErrGridTooBig when the
        server is block-only (see write_window). `progress(done, total)` follows the bytes."""
        cell_type, data = _outgoing(cells, missing, cell_type)
        rows, cols = data.shape
        members = dict(m_GridName=name, m_GrdCellType=cell_type, m_GrdCountY=rows,
                       m_GrdCountX=cols, m_CoordXLL=-1.0, m_CoordYLL=-1.0, m_CellSize=-1.0,
                       m_MissingINT=pk.MISSING_INT, m_MissingFLT=pk.MISSING_FLOAT)
        members["m_GrdDataINT" if cell_type == pk.CELL_INT else "m_GrdDataFLT"] = data.ravel()
        # -1 for corner and cell size: the write takes the window's own values.
        return self.call(self._request(pk.CVtrPk_GridOp, ActionID.GridWrite, **members),
                         progress=progress).m_GridName

    def block_load(self, name: str, row: int, col: int, rows: int, cols: int,
                   cell_type: Optional[int] = None, missing: Optional[float] = None,
                   masked: bool = False, window: Optional[Window] = None) -> ArrayLike:
        """The block of `rows` x `cols` cells starting at window row `row`, column `col`, in
        `cell_type` (default: the grid's own). Cells outside the window come back missing.
        With `window`, the cell size the answer carries must be that window's, else
        CorvaneWindowError."""
        p = self.call(self._request(
            pk.CVtrPk_BlockOp, ActionID.BlockLoad, m_GridName=name,
            m_GrdCellType=int(cell_type or 0), m_GrdCountY=int(rows), m_GrdCountX=int(cols),
            m_BlkMinY=int(row), m_BlkMaxX=int(col), m_MissingINT=pk.MISSING_INT,
            m_MissingFLT=math.nan))
        if window is not None:
            _check_answer(name, window, cell_size=p.m_CellSize)
        data = p.m_BlkDataINT if p.m_GrdCellType == pk.CELL_INT else p.m_BlkDataFLT
        return _finish(_shaped(data, rows, cols), missing, masked)

    def block_write(self, name: str, row: int, col: int, cells: ArrayLike,
                    missing: Optional[float] = None, transparency: int = 0,
                    cell_type: Optional[int] = None) -> None:
        """Writes `cells` into the block starting at window row `row`, column `col`; cells
        outside the window are dropped. Transparency 0 replaces (missing cells become missing),
        1 keeps the stored cell under missing ones, 2 adds to the stored cells."""
        cell_type, data = _outgoing(cells, missing, cell_type)
        rows, cols = data.shape
        members = dict(m_GridName=name, m_GrdCellType=cell_type, m_GrdCountY=rows,
                       m_GrdCountX=cols, m_BlkMinY=int(row), m_BlkMaxX=int(col),
                       m_MissingINT=pk.MISSING_INT, m_MissingFLT=pk.MISSING_FLOAT,
                       m_Transparency=int(transparency))
        members["m_BlkDataINT" if cell_type == pk.CELL_INT else "m_BlkDataFLT"] = data.ravel()
        self.call(self._request(pk.CVtrPk_BlockOp, ActionID.BlockWrite, **members))

    def window_for(self, name: str) -> Window:
        """The access window in which grid `name` is read and written: the one in force, or,
        when the server has none yet, one set from the grid's own extent. Raises
        CorvaneWindowError when the grid lies wholly outside the window in force, and
        CorvaneError(ErrGridCannotFind) when the grid does not exist."""
        info = self.describe(name)
        try:
            window = self.window_get()
        except CorvaneError as exc:
            if exc.code != ErrorCode.ErrGridNoAccessWindow:
                raise
            window = self.window_set(name, allow_existing=True)  # another client may be first
        if not window.overlaps(info):
            raise CorvaneWindowError(
                f"grid {name!r} (west, south, east, north = {_bounds_text(info)}) does not "
                f"overlap the server's access window ({_bounds_text(window)}); the server "
                f"keeps its first window for every client, so use another server for another "
                f"geometry, or one whose window may be changed")
        return window

    def read_window(self, name: str, missing: Optional[float] = None, masked: bool = False,
                    max_block_cells: int = DEFAULT_MAX_BLOCK_CELLS,
                    progress: Optional[Progress] = None,
                    window: Optional[Window] = None) -> ArrayLike:
        """Every cell of a grid within the access window (set from the grid when none is
        set; see `window_for`): one whole-grid load, or block by block when the server is
        block-only. `progress(done, total)` follows the bytes of the cells.

        Every answer's geometry is checked against the window the read is for. On a server
        whose window any client may replace (VTR_IO_MODE=2) it can change between two
        requests: the grid is then read again in the window in force, a few times at most,
        then CorvaneWindowError. With `window` (a Window from `window_for` or `window_get`),
        the cells must be in that geometry: any other raises CorvaneWindowError at once."""
        attempts = 1 if window is not None else _READ_ATTEMPTS
        while True:
            attempts -= 1
            current = self.window_for(name)
            try:
                if window is not None and not _same_geometry(current, window):
                    raise CorvaneWindowError(
                        f"grid {name!r}: the server's access window is now "
                        f"{_geometry_text(current)}, not the expected {_geometry_text(window)}; "
                        f"another client replaced it")
                return _finish(self._cells_in(name, current, max_block_cells, progress),
                               missing, masked)
            except CorvaneWindowError:
                if attempts == 0:
                    raise

    def _cells_in(self, name: str, window: Window, max_block_cells: int,
                  progress: Optional[Progress]) -> np.ndarray:
        """The grid's cells read through `window`, missing ones NaN or MISSING_INT; raises
        CorvaneWindowError when an answer shows that the window changed meanwhile."""
        if not window.block_only:
            try:
                return self.load(name, progress=progress, window=window)
            except CorvaneProtocolError as exc:
                # An answer larger than the window can hold: a larger window replaced it.
                now = self.window_get()
                if _same_geometry(now, window):
                    raise
                raise CorvaneWindowError(
                    f"grid {name!r}: the server's access window changed from "
                    f"{_geometry_text(window)} to {_geometry_text(now)} during the read; "
                    f"another client replaced it") from exc
        result: Optional[np.ndarray] = None
        cell_type: Optional[int] = None
        for r0, c0, nr, nc in _tiles(window.rows, window.cols, max_block_cells):
            block = self.block_load(name, r0, c0, nr, nc, cell_type, window=window)
            if result is None:
                cell_type = pk.CELL_INT if block.dtype == pk.INT_DTYPE else pk.CELL_FLOAT
                result = np.empty((window.rows, window.cols), block.dtype)
            result[r0:r0 + nr, c0:c0 + nc] = block
            if progress:
                progress(4 * (r0 * window.cols + nr * (c0 + nc)), 4 * window.rows * window.cols)
        if result is None:
            result = np.empty((window.rows, window.cols), pk.FLOAT_DTYPE)
        # A block answer carries only the cell size: the window itself is looked at once more,
        # so that blocks read through another window of the same cell size are not kept.
        after = self.window_get()
        if not _same_geometry(after, window):
            raise CorvaneWindowError(
                f"grid {name!r}: the server's access window changed from "
                f"{_geometry_text(window)} to {_geometry_text(after)} while its blocks were "
                f"read; another client replaced it")
        return result

    def write_window(self, name: str, cells: ArrayLike, missing: Optional[float] = None,
                     cell_type: Optional[int] = None,
                     max_block_cells: int = DEFAULT_MAX_BLOCK_CELLS,
                     progress: Optional[Progress] = None) -> None:
        """Replaces every cell of a grid within the access window: one whole-grid write, or,
        when the server is block-only, block by block (creating the grid first if absent).
        When the server has no window yet, an existing grid sets it (see `window_for`); a new
        grid needs a window made first (`window_make`). An existing grid wholly outside the
        window is refused with CorvaneWindowError, since the write would move it.
        `progress(done, total)` follows the bytes of the cells."""
        cell_type, data = _outgoing(cells, missing, cell_type)
        try:
            window = self.window_for(name)
            exists = True
        except CorvaneError as exc:
            if exc.code != ErrorCode.ErrGridCannotFind:
                raise
            exists = False
            try:
                window = self.window_get()
            except CorvaneError as no_window:
                if no_window.code != ErrorCode.ErrGridNoAccessWindow:
                    raise
                raise CorvaneError(f"cannot write new grid {name!r}: the server has no access "
                                   f"window yet; make one first with window_make(rows, cols, "
                                   f"xll, yll, cell_size)", no_window.code,
                                   no_window.response) from None
        if data.shape != (window.rows, window.cols):
            raise ValueError(f"cells of shape {data.shape} do not match the access window "
                             f"({window.rows}, {window.cols})")
        if not window.block_only:
            self.write(name, data, cell_type=cell_type, progress=progress)
            return
        if not exists:
            self.create(name, cell_type)
        for r0, c0, nr, nc in _tiles(window.rows, window.cols, max_block_cells):
            self.block_write(name, r0, c0, data[r0:r0 + nr, c0:c0 + nc], cell_type=cell_type)
            if progress:
                progress(4 * (r0 * window.cols + nr * (c0 + nc)), 4 * window.rows * window.cols)


# --- Helpers -----------------------------------------------------------------------------------

# How many times read_window reads a grid whose window another client replaced meanwhile.
_READ_ATTEMPTS = 3


def _same_geometry(a: _Geometry, b: _Geometry) -> bool:
    return (a.rows, a.cols, a.xll, a.yll, a.cell_size) == (b.rows, b.cols, b.xll, b.yll,
                                                             b.cell_size)


def _geometry_text(g: _Geometry) -> str:
    return (f"{g.rows} x {g.cols} cells of {g.cell_size:.15g} from "
            f"({g.xll:.15g}, {g.yll:.15g})")


def _check_answer(name: str, window: Window, rows: Optional[int] = None,
                  cols: Optional[int] = None, xll: Optional[float] = None,
                  yll: Optional[float] = None, cell_size: Optional[float] = None) -> None:
    """Raises CorvaneWindowError naming grid `name` when a part of the geometry an answer
    carries (those given) is not `window`'s."""
    carried = dict(rows=rows, cols=cols, xll=xll, yll=yll, cell_size=cell_size)
    differs = [f"{key} {value!r} (expected {getattr(window, key)!r})"
               for key, value in carried.items()
               if value is not None and value != getattr(window, key)]
    if differs:
        raise CorvaneWindowError(
            f"grid {name!r}: the server answered in another geometry than the access window "
            f"{_geometry_text(window)}: {', '.join(differs)}; another client replaced the "
            f"window")


def _left(deadline: float) -> float:
    """Seconds left before `deadline`; raises socket.timeout once it has passed."""
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        raise socket.timeout()
    return remaining


def _coalesced(pieces: List[Union[bytes, memoryview]]) -> Iterator[Union[bytes, memoryview]]:
    """Large pieces as they are, runs of small ones joined: few system calls, no big copies."""
    run: List[Union[bytes, memoryview]] = []
    for piece in pieces:
        if memoryview(piece).nbytes < (1 << 16):
            run.append(piece)
            continue
        if run:
            yield b"".join(run)
            run = []
        yield piece
    if run:
        yield b"".join(run)


def _same_geometry(a: _Geometry, b: _Geometry) -> bool:
    """Same rows, columns and cell size, corners within a millionth of a cell."""
    tolerance = 1e-6 * max(abs(a.cell_size), 1e-300)
    return (a.rows, a.cols, a.cell_size) == (b.rows, b.cols, b.cell_size) and \
        abs(a.xll - b.xll) <= tolerance and abs(a.yll - b.yll) <= tolerance


def _bounds_text(geometry: _Geometry) -> str:
    return ", ".join(f"{v:.15g}" for v in geometry.bounds)


def _subject_text(request: CVtrPacket) -> str:
    """What a request is about, as its errors name it: " of grid 'dem'", " of folder 'a'"."""
    if getattr(request, "m_SrcGridName", ""):
        return f" of grid {request.m_SrcGridName!r} to {request.m_DstGridName!r}"
    if getattr(request, "m_GridName", ""):
        return f" of grid {request.m_GridName!r}"
    if hasattr(request, "m_Root"):
        return f" of folder {request.m_Root or '(the root)'!r}"
    return ""


def _action_text(request: CVtrPacket) -> str:
    try:
        action = ActionID(request.m_ActionID).name
    except ValueError:
        action = f"action {request.m_ActionID}"
    return f"{action}{_subject_text(request)} failed"


def largest_answer(request: CVtrPacket, parts: Optional[List[Union[bytes, memoryview]]] = None,
                   window_cells: Optional[int] = None) -> int:
    """The largest payload of a response frame that can answer `request` (whose archive is
    `parts`, encoded when not given). An answer is its request changed in place: the request's
    own archive, room for the texts the server writes in, and the cells it carries: a
    BlockLoad's rows x columns, a GridLoad's `window_cells` (unbounded but by the frame when
    not given), a GridList's names up to LARGEST_LISTING bytes."""
    if parts is None:
        parts = codec.encode_parts(request)
    own = sum(memoryview(part).nbytes for part in parts)
    action = request.m_ActionID
    cells = 0
    if action == ActionID.BlockLoad:
        cells = max(0, int(request.m_GrdCountY)) * max(0, int(request.m_GrdCountX)) * 4
    elif action == ActionID.GridLoad:
        if window_cells is None:
            return frame.MAX_PAYLOAD
        cells = max(0, int(window_cells)) * 4
    elif action == ActionID.GridList:
        cells = LARGEST_LISTING
    return min(frame.MAX_PAYLOAD, own + _TEXT_ROOM + cells)


def _steps(piece: Union[bytes, memoryview], step: int = 4 << 20) -> Iterator[memoryview]:
    """`piece` in slices of at most `step` bytes, for progress reports between them."""
    view = memoryview(piece).cast("B")
    for start in range(0, view.nbytes, step):
        yield view[start:start + step]


def _shaped(data: np.ndarray, rows: int, cols: int) -> np.ndarray:
    if rows < 0 or cols < 0 or data.size != rows * cols:
        raise CorvaneProtocolError(f"response holds {data.size} cells for {rows} x {cols}")
    return data.reshape(rows, cols)


def _finish(cells: np.ndarray, missing: Optional[float], masked: bool) -> ArrayLike:
    """Turns the wire's missing markers (NaN, MISSING_INT) into what the caller asked for."""
    if cells.dtype == pk.INT_DTYPE:
        mask = cells == pk.MISSING_INT
    else:
        # NaN is what the client asks missing cells to travel as; a cell holding the float
        # missing value itself is missing too.
        listed = cells == pk.MISSING_FLOAT
        mask = np.isnan(cells) | listed
        if missing is None and listed.any():
            cells = cells.copy()
            cells[listed] = math.nan
    if missing is not None:
        cells = cells.copy()
        cells[mask] = missing
    if masked:
        result = np.ma.masked_array(cells, mask=mask)
        if missing is not None:
            result.fill_value = missing
        return result
    return cells


def _outgoing(cells: ArrayLike, missing: Optional[float],
              cell_type: Optional[int]) -> Tuple[int, np.ndarray]:
    """The cell type and the 2-D array to send, missing cells set to the server's markers."""
    mask = np.ma.getmaskarray(cells) if np.ma.isMaskedArray(cells) else None
    raw = np.asarray(np.ma.getdata(cells))
    if raw.ndim != 2:
        raise ValueError(f"cells must be a 2-D array, not {raw.ndim}-D")
    if cell_type is None:
        cell_type = pk.CELL_INT if np.issubdtype(raw.dtype, np.integer) else pk.CELL_FLOAT
    if cell_type == pk.CELL_INT:
        if np.issubdtype(raw.dtype, np.integer):
            info = np.iinfo(pk.INT_DTYPE)
            if raw.size and (raw.min() < info.min or raw.max() > info.max):
                raise ValueError("integer cells do not fit 32 bits")
            data = raw.astype(pk.INT_DTYPE)
            gone = np.zeros(raw.shape, bool)
        else:
            gone = ~np.isfinite(raw)
            data = np.where(gone, 0, np.trunc(raw)).astype(pk.INT_DTYPE)
        marker = pk.MISSING_INT
    else:
        cell_type = pk.CELL_FLOAT
        data = raw.astype(pk.FLOAT_DTYPE)
        gone = np.isnan(data)
        marker = pk.MISSING_FLOAT
    if missing is not None:
        gone |= raw == missing
    if mask is not None:
        gone |= mask
    if gone.any():
        data[gone] = marker  # astype made a copy: the caller's array is untouched
    return cell_type, np.ascontiguousarray(data)


def _tiles(rows: int, cols: int, max_cells: int) -> Iterator[Tuple[int, int, int, int]]:
    """Blocks (first row, first column, rows, columns) covering rows x cols, row-major, each
    at most `max_cells` cells: whole-width bands when a row fits, else pieces of rows."""
    max_cells = max(1, int(max_cells))
    band_cols = min(cols, max_cells)
    band_rows = max(1, max_cells // max(band_cols, 1))
    for r0 in range(0, rows, band_rows):
        nr = min(band_rows, rows - r0)
        for c0 in range(0, cols, band_cols):
            yield r0, c0, nr, min(band_cols, cols - c0)
