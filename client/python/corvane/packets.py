"""The packet classes of the protocol, their enumerations and the error-code names.

Naming: each class and member keeps the name it has in the server's C++ code (``CVtrPk_GridOp``,
``m_GrdCountY``), so a packet printed here reads exactly like the server's log and source.  The
members of a class follow those of its base, in wire order; the dataclass field order *is* the
order in which the archive carries them.

Default values match a default-constructed packet on the server: signature "UNKNOWN", empty texts
and arrays, zero numbers, action 0, action type 0 and error code 1 (``ErrNone``).  Use
:func:`make_request` to build a request stamped with the protocol signature and its action.

Cell arrays are one-dimensional numpy arrays of little-endian 32-bit cells ('<i4' or '<f4'),
row after row.  Equality compares classes and members, cell arrays bit for bit (so NaN cells
compare equal to NaN cells).
"""

from __future__ import annotations

import dataclasses
import enum
from dataclasses import dataclass, field
from typing import Any, Dict, List, Type, TypeVar

import numpy as np

# The protocol signature that every request carries.
SIGNATURE = "vantrel_v1.3"

# The values that stand for a missing cell inside the server (32-bit integer and float grids).
MISSING_INT = -2147483647
MISSING_FLOAT = float(-np.finfo(np.float32).max)

INT_DTYPE = np.dtype("<i4")
FLOAT_DTYPE = np.dtype("<f4")

# Cell types: 1 integer cells; 2 (any value other than 1, on the server) float cells.
CELL_INT = 1
CELL_FLOAT = 2


class ActionID(enum.IntEnum):
    """What a request asks for. Other 32-bit values travel unchanged as plain ints."""
    Unknown = 0
    GridLoad = 2
    GridWrite = 3
    GridKill = 4
    BlockLoad = 5
    BlockWrite = 6
    PingServer = 7
    ErrorReport = 8
    GridDescribe = 9
    GridCreate = 10
    GridList = 11
    AccWndSet = 12
    AccWndMake = 13
    GridCopy = 14
    TarvellionRetire = 15
    AccWndGet = 16


class ActionType(enum.IntEnum):
    """Whether a packet is a request or a response."""
    atUnknown = 0
    atRequest = 1
    atResponse = 2


class ErrorCode(enum.IntEnum):
    """The result of a request: 1 on success, negative on failure."""
    ErrNone = 1
    ErrUnknown = -10001
    ErrPackVersion = -10002
    ErrPackFunction = -10003
    ErrPackNull = -10004
    ErrPackMalformed = -10005
    ErrGridIOException = -10006
    ErrGridCannotFind = -10007
    ErrGridCannotOpen = -10008
    ErrGridCannotRead = -10009
    ErrGridCannotCreate = -10010
    ErrGridCannotWrite = -10011
    ErrGridMemAlloc = -10012
    ErrGridNoAccessWindow = -10013
    ErrGridAccessWindowExists = -10014
    ErrGridBadDimensions = -10015
    ErrGridTooBig = -10016
    ErrGridAlreadyExists = -10017
    ErrGridCannotCopy = -10018
    ErrTarvellionRetireBadIOMode = -10019


def error_code_name(code: int) -> str:
    """The name of an error code without padding; "Unknown error value" for unnamed values."""
    try:
        return ErrorCode(code).name
    except ValueError:
        return "Unknown error value"


def _ints() -> np.ndarray:
    return np.empty(0, INT_DTYPE)


def _floats() -> np.ndarray:
    return np.empty(0, FLOAT_DTYPE)


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, float) and isinstance(b, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes() or a == b
    return a == b


@dataclass(eq=False)
class CVtrPacket:
    """The base of every packet; alone, the server's error report for an empty request."""
    m_Signature: str = "UNKNOWN"
    m_ClientText: str = ""
    m_ActionID: int = 0
    m_ActionType: int = 0
    m_ErrorCode: int = 1

    def __eq__(self, other: object) -> bool:
        if type(self) is not type(other):
            return NotImplemented
        return all(_same(getattr(self, f.name), getattr(other, f.name))
                   for f in dataclasses.fields(self))

    def members(self) -> Dict[str, Any]:
        """Every member by name, in wire order."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}


@dataclass(eq=False)
class CVtrPk_GridDescribe(CVtrPacket):
    """Describe a stored grid; the response carries its geometry and statistics."""
    m_GridName: str = ""
    m_GrdCellType: int = 0
    m_GrdCountY: int = 0  # rows
    m_GrdCountX: int = 0  # columns
    m_CoordXLL: float = 0.0
    m_CoordYLL: float = 0.0
    m_CellSize: float = 0.0
    m_StatMin: float = 0.0
    m_StatMax: float = 0.0
    m_StatMean: float = 0.0
    m_StatStdDev: float = 0.0


@dataclass(eq=False)
class CVtrPk_GridOp(CVtrPk_GridDescribe):
    """Load or write every cell of a grid within the access window."""
    m_MissingINT: int = 0
    m_MissingFLT: float = 0.0
    m_GrdDataINT: np.ndarray = field(default_factory=_ints)
    m_GrdDataFLT: np.ndarray = field(default_factory=_floats)


@dataclass(eq=False)
class CVtrPk_GridKill(CVtrPk_GridDescribe):
    """Delete a stored grid."""


@dataclass(eq=False)
class CVtrPk_GridCreate(CVtrPacket):
    """Create an empty grid; it takes the access window's geometry."""
    m_GridName: str = ""
    m_GrdCellType: int = 0
    m_GrdCountY: int = 0
    m_GrdCountX: int = 0
    m_CoordXLL: float = 0.0
    m_CoordYLL: float = 0.0
    m_CellSize: float = 0.0
    m_BlockOnly: bool = False


@dataclass(eq=False)
class CVtrPk_GridCopy(CVtrPacket):
    """Copy a stored grid."""
    m_SrcGridName: str = ""
    m_DstGridName: str = ""


@dataclass(eq=False)
class CVtrPk_GridList(CVtrPacket):
    """List the grids of a folder (the server's root when m_Root is empty)."""
    m_Root: str = ""
    m_GridNames: List[str] = field(default_factory=list)


@dataclass(eq=False)
class CVtrPk_BlockOp(CVtrPacket):
    """Read or write a rectangle of cells addressed in access-window rows and columns."""
    m_GridName: str = ""
    m_GrdCellType: int = 0  # 1 integer cells, 2 float cells; other values: the grid's own type
    m_GrdCountY: int = 0  # block rows
    m_GrdCountX: int = 0  # block columns
    m_CoordXLL: float = 0.0
    m_CoordYLL: float = 0.0
    m_CellSize: float = 0.0
    m_BlkMinY: int = 0  # first window row of the block
    m_BlkMaxX: int = 0  # first window column of the block
    m_MissingINT: int = 0
    m_MissingFLT: float = 0.0
    m_Transparency: int = 0  # 0 replace, 1 keep stored cells under missing ones, 2 add
    m_BlkDataINT: np.ndarray = field(default_factory=_ints)
    m_BlkDataFLT: np.ndarray = field(default_factory=_floats)


@dataclass(eq=False)
class CVtrPk_AccWndGet(CVtrPacket):
    """Report the access window in force."""
    m_GridName: str = ""
    m_GrdCountY: int = 0
    m_GrdCountX: int = 0
    m_CoordXLL: float = 0.0
    m_CoordYLL: float = 0.0
    m_CellSize: float = 0.0
    m_BlockOnly: bool = False  # set by the server: blocks only, whole-grid requests refused


@dataclass(eq=False)
class CVtrPk_AccWndSet(CVtrPacket):
    """Set the access window to a stored grid's extent (same members as CVtrPk_AccWndGet)."""
    m_GridName: str = ""
    m_GrdCountY: int = 0
    m_GrdCountX: int = 0
    m_CoordXLL: float = 0.0
    m_CoordYLL: float = 0.0
    m_CellSize: float = 0.0
    m_BlockOnly: bool = False


@dataclass(eq=False)
class CVtrPk_AccWndMake(CVtrPacket):
    """Set the access window from explicit geometry."""
    m_GrdCountY: int = 0
    m_GrdCountX: int = 0
    m_CoordXLL: float = 0.0
    m_CoordYLL: float = 0.0
    m_CellSize: float = 0.0
    m_BlockOnly: bool = False


@dataclass(eq=False)
class CVtrPk_PingServer(CVtrPacket):
    """Check that the server is alive and speaks this protocol."""


@dataclass(eq=False)
class CVtrPk_TarvellionRetire(CVtrPacket):
    """Stop the server after its answer has been sent."""


P = TypeVar("P", bound=CVtrPacket)


def make_request(cls: Type[P], action: int, client_text: str = "", **members: Any) -> P:
    """A request of class `cls` for `action`, stamped with the protocol signature."""
    return cls(m_Signature=SIGNATURE, m_ClientText=client_text, m_ActionID=int(action),
               m_ActionType=int(ActionType.atRequest), m_ErrorCode=int(ErrorCode.ErrNone),
               **members)
