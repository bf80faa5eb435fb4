"""The archive in which one packet travels, written and read byte for byte.

An archive is a binary archive at library version 9, with 32-bit int and long, little-endian,
holding one polymorphic shared pointer to a packet:

    header      u32 22, "serialization::archive", u16 9, sizes 4 4 4 8, i32 1      (36 bytes)
    root        u8 tracking 0, u32 version 1
    pointer     i16 class id: -1 empty (the archive ends), 1 the base class, 2 a derived class
                followed by its export key; then u8 tracking 1, u32 version 0, u32 object id 0
    body        for each base along the chain, from the concrete class upwards:
                u8 1, u32 0, u32 next object id; then the members, base class first

Members: texts are a u32 length and the bytes; 32-bit ints and enumerations i32; floats f32;
doubles f64; flags one byte; cell arrays a u32 count and the cells as one block; the array of
texts a class preamble (u8 0, u32 0) the first time it occurs, a u32 count, a u32 item version 0
and the texts.

One registry table (`REGISTRY`) drives writing and reading: export key, class, direct base and
own members of each packet class.  The reader is strict: anything it does not understand, bytes
that end early, and bytes left after the packet raise :class:`ArchiveError`; sizes read from the
input are checked against the bytes left before anything is allocated.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Type, Union

import numpy as np

from . import packets as pk
from .packets import CVtrPacket

ARCHIVE_SIGNATURE = b"serialization::archive"
LIBRARY_VERSION = 9
TYPE_SIZES = bytes([4, 4, 4, 8])  # int, long, float, double
MAX_KEY_LENGTH = 127

NULL_CLASS_ID = -1
BASE_CLASS_ID = 1
DERIVED_CLASS_ID = 2

# Member kinds.
TEXT, I32, F32, F64, FLAG, INTS, FLOATS, TEXTS = (
    "text", "i32", "f32", "f64", "flag", "ints", "floats", "texts")

Members = Sequence[Tuple[str, str]]

_BASE_MEMBERS: Members = (
    ("m_Signature", TEXT), ("m_ClientText", TEXT), ("m_ActionID", I32),
    ("m_ActionType", I32), ("m_ErrorCode", I32))
_DESCRIBE_MEMBERS: Members = (
    ("m_GridName", TEXT), ("m_GrdCellType", I32), ("m_GrdCountY", I32), ("m_GrdCountX", I32),
    ("m_CoordXLL", F64), ("m_CoordYLL", F64), ("m_CellSize", F64), ("m_StatMin", F64),
    ("m_StatMax", F64), ("m_StatMean", F64), ("m_StatStdDev", F64))
_WINDOW_MEMBERS: Members = (
    ("m_GrdCountY", I32), ("m_GrdCountX", I32), ("m_CoordXLL", F64), ("m_CoordYLL", F64),
    ("m_CellSize", F64), ("m_BlockOnly", FLAG))


@dataclass(frozen=True)
class PacketClass:
    """One row of the registry."""
    key: str                   # export key, e.g. "vantrel::CVtrPk_GridOp"
    cls: Type[CVtrPacket]      # the Python class
    base: Optional[str]        # export key of the direct base in the archive, None for the root
    members: Members           # own members only, in wire order


def _row(cls: Type[CVtrPacket], base: Optional[Type[CVtrPacket]], members: Members) -> PacketClass:
    return PacketClass("vantrel::" + cls.__name__, cls,
                       None if base is None else "vantrel::" + base.__name__, tuple(members))


REGISTRY: Tuple[PacketClass, ...] = (
    _row(pk.CVtrPacket, None, _BASE_MEMBERS),
    _row(pk.CVtrPk_GridDescribe, pk.CVtrPacket, _DESCRIBE_MEMBERS),
    _row(pk.CVtrPk_GridOp, pk.CVtrPk_GridDescribe, (
        ("m_MissingINT", I32), ("m_MissingFLT", F32),
        ("m_GrdDataINT", INTS), ("m_GrdDataFLT", FLOATS))),
    _row(pk.CVtrPk_GridKill, pk.CVtrPk_GridDescribe, ()),
    _row(pk.CVtrPk_GridCreate, pk.CVtrPacket, (
        ("m_GridName", TEXT), ("m_GrdCellType", I32), ("m_GrdCountY", I32),
        ("m_GrdCountX", I32), ("m_CoordXLL", F64), ("m_CoordYLL", F64), ("m_CellSize", F64),
        ("m_BlockOnly", FLAG))),
    _row(pk.CVtrPk_GridCopy, pk.CVtrPacket, (("m_SrcGridName", TEXT), ("m_DstGridName", TEXT))),
    _row(pk.CVtrPk_GridList, pk.CVtrPacket, (("m_Root", TEXT), ("m_GridNames", TEXTS))),
    _row(pk.CVtrPk_BlockOp, pk.CVtrPacket, (
        ("m_GridName", TEXT), ("m_GrdCellType", I32), ("m_GrdCountY", I32),
        ("m_GrdCountX", I32), ("m_CoordXLL", F64), ("m_CoordYLL", F64), ("m_CellSize", F64),
        ("m_BlkMinY", I32), ("m_BlkMaxX", I32), ("m_MissingINT", I32), ("m_MissingFLT", F32),
        ("m_Transparency", I32), ("m_BlkDataINT", INTS), ("m_BlkDataFLT", FLOATS))),
    _row(pk.CVtrPk_AccWndGet, pk.CVtrPacket, (("m_GridName", TEXT),) + tuple(_WINDOW_MEMBERS)),
    _row(pk.CVtrPk_AccWndSet, pk.CVtrPacket, (("m_GridName", TEXT),) + tuple(_WINDOW_MEMBERS)),
    _row(pk.CVtrPk_AccWndMake, pk.CVtrPacket, _WINDOW_MEMBERS),
    _row(pk.CVtrPk_PingServer, pk.CVtrPacket, ()),
    _row(pk.CVtrPk_TarvellionRetire, pk.CVtrPacket, ()),
)

_BY_KEY: Dict[str, PacketClass] = {row.key: row for row in REGISTRY}
_BY_CLASS: Dict[type, PacketClass] = {row.cls: row for row in REGISTRY}
_BASE_ROW = REGISTRY[0]


class ArchiveError(ValueError):
    """The bytes are not the archive of one packet (or the packet's class is not registered)."""


def class_of(packet: CVtrPacket) -> PacketClass:
    """The registry row of the packet's exact class."""
    row = _BY_CLASS.get(type(packet))
    if row is None:
        raise ArchiveError(f"unregistered packet class {type(packet).__name__}")
    return row


def chain(row: PacketClass) -> List[PacketClass]:
    """The class and its bases, from the concrete class up to CVtrPacket."""
    rows = [row]
    while rows[-1].base is not None:
        rows.append(_BY_KEY[rows[-1].base])
    return rows


def _text_bytes(value: object) -> bytes:
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return str(value).encode("utf-8", "surrogateescape")


def _text_value(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


# --- Writing ---------------------------------------------------------------------------------

class _Writer:
    def __init__(self) -> None:
        self.parts: List[Union[bytes, memoryview]] = []
        self.next_object_id = 0
        self.text_array_seen = False

    def put(self, fmt: str, *values: object) -> None:
        self.parts.append(struct.pack("<" + fmt, *values))

    def text(self, value: object) -> None:
        raw = _text_bytes(value)
        self.put("I", len(raw))
        self.parts.append(raw)

    def cells(self, value: object, dtype: np.dtype) -> None:
        array = np.ascontiguousarray(np.asarray(value, dtype=dtype).reshape(-1))
        self.put("I", array.size)
        self.parts.append(memoryview(array).cast("B"))  # the cells themselves, not a copy

    def texts(self, values: Sequence[object]) -> None:
        if not self.text_array_seen:
            self.put("BI", 0, 0)  # class preamble: not tracked, version 0
            self.text_array_seen = True
        self.put("II", len(values), 0)  # count, item version
        for value in values:
            self.text(value)

    def object_preamble(self) -> None:
        self.put("BII", 1, 0, self.next_object_id)  # tracked, version 0, object id
        self.next_object_id += 1


_WRITERS: Dict[str, Callable[[_Writer, object], None]] = {
    TEXT: _Writer.text,
    I32: lambda w, v: w.put("i", int(v)),
    F32: lambda w, v: w.put("f", float(v)),
    F64: lambda w, v: w.put("d", float(v)),
    FLAG: lambda w, v: w.put("B", 1 if v else 0),
    INTS: lambda w, v: w.cells(v, pk.INT_DTYPE),
    FLOATS: lambda w, v: w.cells(v, pk.FLOAT_DTYPE),
    TEXTS: _Writer.texts,
}


def encode(packet: Optional[CVtrPacket]) -> bytes:
    """The archive of `packet`; None gives the empty-pointer archive (43 bytes).

    Raises ArchiveError when the packet's class is not registered, and struct.error or
    OverflowError when a number does not fit its wire type.
    """
    return b"".join(encode_parts(packet))


def encode_parts(packet: Optional[CVtrPacket]) -> List[Union[bytes, memoryview]]:
    """The archive of `packet` as consecutive pieces whose cell arrays are views of the packet's
    own arrays, so that a sender can write a large grid without copying it first. The views
    stay valid while the packet's arrays are not changed."""
    w = _Writer()
    w.text(ARCHIVE_SIGNATURE)
    w.put("H", LIBRARY_VERSION)
    w.parts.append(TYPE_SIZES)
    w.put("i", 1)  # byte-order check
    w.put("BI", 0, 1)  # root: not tracked, shared-pointer version 1
    if packet is None:
        w.put("h", NULL_CLASS_ID)
        return w.parts
    row = class_of(packet)
    if row is _BASE_ROW:
        w.put("h", BASE_CLASS_ID)
    else:
        w.put("h", DERIVED_CLASS_ID)
        w.text(row.key)
    w.object_preamble()
    rows = chain(row)
    for _ in rows[1:]:
        w.object_preamble()
    for part in reversed(rows):
        for name, kind in part.members:
            _WRITERS[kind](w, getattr(packet, name))
    return w.parts


# --- Reading ---------------------------------------------------------------------------------

class _Reader:
    def __init__(self, data: bytes) -> None:
        self.view = memoryview(data).cast("B")
        self.pos = 0
        self.library_version = 0
        self.objects_read = 0
        self.text_array_seen = False

    def left(self) -> int:
        return len(self.view) - self.pos

    def take(self, n: int) -> memoryview:
        if n > self.left():
            raise ArchiveError("archive ends early")
        chunk = self.view[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def get(self, fmt: str) -> tuple:
        size = struct.calcsize("<" + fmt)
        return struct.unpack("<" + fmt, self.take(size))

    def one(self, fmt: str):
        return self.get(fmt)[0]

    def text(self) -> str:
        (n,) = self.get("I")
        if n > self.left():
            raise ArchiveError("text length exceeds the bytes left")
        return _text_value(bytes(self.take(n)))

    def cells(self, dtype: np.dtype) -> np.ndarray:
        count = self.one("I")
        if self.library_version in (4, 5):
            self.one("I")  # item version
        if count * 4 > self.left():
            raise ArchiveError("cell array count exceeds the bytes left")
        return np.frombuffer(self.take(count * 4), dtype=dtype).copy()

    def texts(self) -> List[str]:
        if not self.text_array_seen:
            tracking, _version = self.get("BI")
            if tracking != 0:
                raise ArchiveError("array of texts marked as tracked")
            self.text_array_seen = True
        count = self.one("I")
        if self.library_version > 3:
            self.one("I")  # item version
        if count * 4 > self.left():  # every text takes at least its length
            raise ArchiveError("text array count exceeds the bytes left")
        return [self.text() for _ in range(count)]

    def object_preamble(self) -> bool:
        """Reads tracking flag, version and object id; False for a reference back."""
        tracking, _version = self.get("BI")  # the version is not consulted
        if tracking > 1:
            raise ArchiveError("bad tracking flag")
        if tracking == 0:
            return True
        object_id = self.one("I")
        if object_id < self.objects_read:
            return False
        if object_id > self.objects_read:
            raise ArchiveError("object id out of sequence")
        self.objects_read += 1
        return True


_READERS: Dict[str, Callable[[_Reader], object]] = {
    TEXT: _Reader.text,
    I32: lambda r: r.one("i"),
    F32: lambda r: float(r.one("f")),
    F64: lambda r: r.one("d"),
    FLAG: lambda r: r.one("B") != 0,
    INTS: lambda r: r.cells(pk.INT_DTYPE),
    FLOATS: lambda r: r.cells(pk.FLOAT_DTYPE),
    TEXTS: _Reader.texts,
}


def _read_header(r: _Reader) -> None:
    length = r.one("I")
    if length != len(ARCHIVE_SIGNATURE) or bytes(r.take(length)) != ARCHIVE_SIGNATURE:
        raise ArchiveError("wrong archive signature")
    # The version is 16 bits in the archives this system meets; older libraries wrote one byte,
    # which the low byte tells apart.
    version = r.one("B")
    if version == 6 or version >= 8:
        r.take(1)
    elif version == 7 and r.left() >= 1 and r.view[r.pos] == 0:
        r.take(1)
    if version > LIBRARY_VERSION:
        raise ArchiveError(f"archive library version {version} is newer than 9")
    r.library_version = version
    if bytes(r.take(4)) != TYPE_SIZES:
        raise ArchiveError("archive type sizes are not 4, 4, 4, 8")
    if r.one("i") != 1:
        raise ArchiveError("archive byte order is not little-endian")


def _read_pointer_class(r: _Reader) -> Optional[PacketClass]:
    class_id = r.one("h")
    if class_id == NULL_CLASS_ID:
        return None
    if class_id == BASE_CLASS_ID:
        return _BASE_ROW
    if class_id != DERIVED_CLASS_ID:
        raise ArchiveError(f"unknown class id {class_id}")
    length = r.one("I")
    if length == 0:
        raise ArchiveError("empty class key")
    if length > MAX_KEY_LENGTH:
        raise ArchiveError("class key longer than 127 characters")
    key = bytes(r.take(length)).decode("latin-1")
    row = _BY_KEY.get(key)
    if row is None:
        raise ArchiveError(f'unknown class key "{key}"')
    return row


def _read_body(r: _Reader, row: PacketClass, packet: CVtrPacket) -> None:
    if row.base is not None:
        # A back-reference stands for the packet object itself: the base part keeps its defaults.
        if r.object_preamble():
            _read_body(r, _BY_KEY[row.base], packet)
    for name, kind in row.members:
        setattr(packet, name, _READERS[kind](r))


def decode(data: bytes) -> Optional[CVtrPacket]:
    """The packet held by the archive `data` (None for the empty-pointer archive).

    Raises ArchiveError on a wrong header, an unregistered or malformed class preamble, bytes
    that end before the packet does, and bytes left after it.
    """
    r = _Reader(data)
    try:
        _read_header(r)
        tracking, version = r.get("BI")
        if tracking != 0:
            raise ArchiveError("root pointer marked as tracked")
        if version == 0:
            raise ArchiveError("old shared-pointer layout (root version 0) not supported")
        row = _read_pointer_class(r)
        packet: Optional[CVtrPacket] = None
        if row is not None:
            r.object_preamble()
            packet = row.cls()
            _read_body(r, row, packet)
    except struct.error as exc:  # a fixed field cut short
        raise ArchiveError("archive ends early") from exc
    if r.left() != 0:
        raise ArchiveError("trailing bytes after the packet")
    return packet
