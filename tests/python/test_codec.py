"""The Python archive codec: golden bytes, agreement with the C++ codec on every class in both
directions, and strict rejection of damaged archives (by both codecs alike)."""

from __future__ import annotations

import json
import math
import struct
import subprocess
from typing import Dict, List, Optional, Tuple

import numpy as np
import pytest

from conftest import program
from corvane import codec, frame
from corvane import packets as pk

HEADER = (struct.pack("<I", 22) + b"serialization::archive" + b"\x09\x00" + b"\x04\x04\x04\x08"
          + struct.pack("<i", 1))


def text(s: bytes) -> bytes:
    return struct.pack("<I", len(s)) + s


# --- Golden bytes ------------------------------------------------------------------------------

def test_ping_request_is_the_documented_123_bytes():
    expected = (HEADER + b"\x00" + struct.pack("<I", 1)  # root
                + struct.pack("<h", 2) + text(b"vantrel::CVtrPk_PingServer")
                + b"\x01" + struct.pack("<II", 0, 0)  # class: tracked, version 0, object 0
                + b"\x01" + struct.pack("<II", 0, 1)  # base CVtrPacket: object 1
                + text(b"vantrel_v1.3") + text(b"") + struct.pack("<iii", 7, 1, 1))
    assert len(expected) == 123
    ping = pk.make_request(pk.CVtrPk_PingServer, pk.ActionID.PingServer)
    assert codec.encode(ping) == expected
    assert codec.decode(expected) == ping


def test_ping_response_differs_only_in_type_and_code():
    request = codec.encode(pk.make_request(pk.CVtrPk_PingServer, pk.ActionID.PingServer))
    answer = pk.make_request(pk.CVtrPk_PingServer, pk.ActionID.PingServer)
    answer.m_ActionType, answer.m_ErrorCode = 2, -10002
    response = codec.encode(answer)
    assert response[:115] == request[:115]
    assert response[115:] == struct.pack("<ii", 2, -10002)


def test_empty_pointer_is_43_bytes():
    expected = HEADER + b"\x00" + struct.pack("<I", 1) + b"\xff\xff"
    assert len(expected) == 43
    assert codec.encode(None) == expected
    assert codec.decode(expected) is None


def test_error_report_is_84_bytes_with_class_id_1_and_no_key():
    report = pk.CVtrPacket(pk.SIGNATURE, "", 8, 2, -10004)
    expected = (HEADER + b"\x00" + struct.pack("<I", 1) + struct.pack("<h", 1)
                + b"\x01" + struct.pack("<II", 0, 0)
                + text(b"vantrel_v1.3") + text(b"") + struct.pack("<iii", 8, 2, -10004))
    assert len(expected) == 84
    assert codec.encode(report) == expected
    assert codec.decode(expected) == report


def test_retire_is_six_bytes_longer_than_ping():
    retire = pk.make_request(pk.CVtrPk_TarvellionRetire, pk.ActionID.TarvellionRetire)
    assert len(codec.encode(retire)) == 129


def test_grid_op_numbers_its_three_objects_and_writes_empty_arrays_as_counts():
    data = codec.encode(pk.make_request(pk.CVtrPk_GridOp, pk.ActionID.GridLoad))
    after_key = 41 + 2 + 4 + len("vantrel::CVtrPk_GridOp")
    preambles = data[after_key:after_key + 27]
    assert preambles == b"".join(b"\x01" + struct.pack("<II", 0, i) for i in range(3))
    assert data.endswith(struct.pack("<if", 0, 0.0) + struct.pack("<II", 0, 0))


def test_text_array_carries_its_preamble_count_and_item_version_when_empty():
    data = codec.encode(pk.make_request(pk.CVtrPk_GridList, pk.ActionID.GridList))
    assert data.endswith(text(b"") + b"\x00" + struct.pack("<I", 0) + struct.pack("<II", 0, 0))


def test_cells_travel_as_little_endian_blocks():
    op = pk.make_request(pk.CVtrPk_GridOp, pk.ActionID.GridWrite,
                         m_GrdDataINT=np.array([1, -2], "<i4"),
                         m_GrdDataFLT=np.array([0.5], "<f4"))
    assert codec.encode(op).endswith(struct.pack("<Iii", 2, 1, -2) + struct.pack("<If", 1, 0.5))


@pytest.mark.parametrize("member,dtype,value", [("m_GrdDataINT", "<i4", -7),
                                                 ("m_GrdDataFLT", "<f4", 2.5)])
def test_decoded_cells_are_arrays_of_their_own_that_take_writes(member, dtype, value):
    op = pk.make_request(pk.CVtrPk_GridOp, pk.ActionID.GridWrite,
                         **{member: np.array([1, 2, 3], dtype)})
    cells = getattr(codec.decode(codec.encode(op)), member)
    assert cells.dtype == np.dtype(dtype)
    assert cells.flags.writeable
    cells[1] = value
    assert cells.tolist() == [1, value, 3]


# --- Agreement with the C++ codec ---------------------------------------------------------------

def python_table() -> List[Tuple[str, Optional[pk.CVtrPacket]]]:
    """One packet of every class with every member set (texts with non-ASCII and raw bytes,
    NaN, -0.0 and extreme numbers)."""
    def req(cls, action, **kw):
        return pk.make_request(cls, action, "py-" + cls.__name__, **kw)

    describe = dict(m_GridName="dem/\u00e9t\u00e9", m_GrdCellType=1, m_GrdCountY=-3,
                    m_GrdCountX=2**31 - 1, m_CoordXLL=-0.0, m_CoordYLL=1e-320,
                    m_CellSize=math.pi, m_StatMin=-math.inf, m_StatMax=math.nan,
                    m_StatMean=12345.678, m_StatStdDev=1e308)
    window = dict(m_GrdCountY=17, m_GrdCountX=19, m_CoordXLL=-180.0, m_CoordYLL=-90.0,
                  m_CellSize=0.25, m_BlockOnly=True)
    return [
        ("empty", None),
        ("base", pk.CVtrPacket("other", "x\u00ffy", -1, 3, -10019)),
        ("describe", req(pk.CVtrPk_GridDescribe, 9, **describe)),
        ("op", req(pk.CVtrPk_GridOp, 2, **describe, m_MissingINT=-2**31, m_MissingFLT=math.nan,
                   m_GrdDataINT=np.array([2**31 - 1, -2**31, 0, 5], "<i4"),
                   m_GrdDataFLT=np.array([np.nan, -0.0, np.inf, 3.25e-42], "<f4"))),
        ("kill", req(pk.CVtrPk_GridKill, 4, **describe)),
        ("create", req(pk.CVtrPk_GridCreate, 10, m_GridName="c", m_GrdCellType=2,
                       m_GrdCountY=4, m_GrdCountX=5, m_CoordXLL=1.5, m_CoordYLL=2.5,
                       m_CellSize=3.5, m_BlockOnly=True)),
        ("copy", req(pk.CVtrPk_GridCopy, 14, m_SrcGridName="src\\g",
                     m_DstGridName=b"\xfe\x00dst".decode("utf-8", "surrogateescape"))),
        ("list", req(pk.CVtrPk_GridList, 11, m_Root="/r", m_GridNames=["a", "", "\u00e4"])),
        ("block", req(pk.CVtrPk_BlockOp, 6, m_GridName="b", m_GrdCellType=2, m_GrdCountY=2,
                      m_GrdCountX=2, m_CoordXLL=7.0, m_CoordYLL=8.0, m_CellSize=9.0,
                      m_BlkMinY=-4, m_BlkMaxX=400, m_MissingINT=-9999, m_MissingFLT=-9999.0,
                      m_Transparency=7, m_BlkDataINT=np.array([3], "<i4"),
                      m_BlkDataFLT=np.array([1, 2, 3, -9999], "<f4"))),
        ("get", req(pk.CVtrPk_AccWndGet, 16, m_GridName="", **window)),
        ("set", req(pk.CVtrPk_AccWndSet, 12, m_GridName="w", **window)),
        ("make", req(pk.CVtrPk_AccWndMake, 13, **window)),
        ("ping", req(pk.CVtrPk_PingServer, 7)),
        ("retire", req(pk.CVtrPk_TarvellionRetire, 15)),
    ]


def wire_members(packet: Optional[pk.CVtrPacket]):
    """The packet in the interop program's JSON form: numbers as numbers, everything else as
    the hexadecimal of its wire bytes."""
    if packet is None:
        return None
    row = codec.class_of(packet)
    out: Dict[str, object] = {"class": row.key.encode().hex()}
    convert = {
        codec.TEXT: lambda v: v.encode("utf-8", "surrogateescape").hex(),
        codec.I32: int,
        codec.FLAG: lambda v: 1 if v else 0,
        codec.F32: lambda v: struct.pack("<f", v).hex(),
        codec.F64: lambda v: struct.pack("<d", v).hex(),
        codec.INTS: lambda v: np.asarray(v, "<i4").tobytes().hex(),
        codec.FLOATS: lambda v: np.asarray(v, "<f4").tobytes().hex(),
        codec.TEXTS: lambda v: [t.encode("utf-8", "surrogateescape").hex() for t in v],
    }
    for part in reversed(codec.chain(row)):
        for name, kind in part.members:
            out[name] = convert[kind](getattr(packet, name))
    return out


def cpp_decode(archives: List[bytes]) -> List[Tuple[str, bytes, object]]:
    """Each archive decoded by the C++ codec: ("OK", written again, members) or
    ("ERROR", b"", message)."""
    result = subprocess.run([str(program("codec_interop")), "decode"],
                            input="".join(a.hex() + "\n" for a in archives), text=True,
                            capture_output=True, timeout=60, check=True)
    lines = result.stdout.splitlines()
    assert len(lines) == len(archives)
    out = []
    for line in lines:
        status, _, rest = line.partition(" ")
        if status == "OK":
            hex_bytes, _, members = rest.partition(" ")
            out.append(("OK", bytes.fromhex(hex_bytes), json.loads(members)))
        else:
            out.append(("ERROR", b"", rest))
    return out


def cpp_table() -> List[Tuple[str, bytes]]:
    result = subprocess.run([str(program("codec_interop")), "encode"], text=True,
                            capture_output=True, timeout=60, check=True)
    rows = [line.split(" ") for line in result.stdout.splitlines()]
    return [(name, bytes.fromhex(hex_bytes)) for name, hex_bytes in rows]


def test_python_archives_are_read_and_rewritten_identically_by_cpp():
    table = python_table()
    archives = [codec.encode(p) for _, p in table]
    decoded = cpp_decode(archives)
    for (name, packet), archive, (status, again, members) in zip(table, archives, decoded):
        assert status == "OK", f"{name}: C++ rejected the Python archive: {members}"
        assert again == archive, f"{name}: C++ writes other bytes"
        assert members == wire_members(packet), name


def test_cpp_archives_are_read_and_rewritten_identically_by_python():
    table = cpp_table()
    names = {name for name, _ in table}
    assert {"empty", "error_report", "ping", "retire", "grid_op", "block_op"} <= names
    classes = set()
    decoded_by_cpp = cpp_decode([archive for _, archive in table])
    for (name, archive), (status, _, cpp_members) in zip(table, decoded_by_cpp):
        packet = codec.decode(archive)
        assert codec.encode(packet) == archive, f"{name}: Python writes other bytes"
        assert status == "OK"
        assert wire_members(packet) == (None if cpp_members == "null" else cpp_members), name
        if packet is not None:
            classes.add(type(packet))
    assert classes == {row.cls for row in codec.REGISTRY}, "the C++ table misses a class"


def test_decode_then_encode_is_identity_for_every_class():
    for name, packet in python_table():
        again = codec.decode(codec.encode(packet))
        assert again == packet, name


# --- Strict rejection ---------------------------------------------------------------------------

def _op_archive() -> bytes:
    return codec.encode(pk.make_request(
        pk.CVtrPk_GridOp, pk.ActionID.GridWrite, m_GridName="g",
        m_GrdDataFLT=np.arange(6, dtype="<f4")))


def _list_archive() -> bytes:
    return codec.encode(pk.make_request(pk.CVtrPk_GridList, 11, m_GridNames=["a", "bc"]))


def _replace(data: bytes, offset: int, new: bytes) -> bytes:
    return data[:offset] + new + data[offset + len(new):]


PING = codec.encode(pk.make_request(pk.CVtrPk_PingServer, 7))
KEY_AT = 43  # the class key's length field in a derived-class archive

DAMAGED = [
    ("wrong signature", _replace(PING, 4, b"Serialization")),
    ("signature length", _replace(PING, 0, struct.pack("<I", 21))),
    ("library version 10", _replace(PING, 26, b"\x0a")),
    ("long is 8 bytes", _replace(PING, 29, b"\x08")),
    ("double is 4 bytes", _replace(PING, 31, b"\x04")),
    ("big-endian check", _replace(PING, 32, struct.pack(">i", 1))),
    ("root tracked", _replace(PING, 36, b"\x01")),
    ("root version 0", _replace(PING, 37, struct.pack("<I", 0))),
    ("class id 3", _replace(PING, 41, struct.pack("<h", 3))),
    ("unknown key", _replace(PING, 47, b"vantrel::CVtrPk_PingServeR")),
    ("empty key", PING[:KEY_AT] + struct.pack("<I", 0) + PING[KEY_AT + 4 + 26:]),
    ("key of 128 characters", PING[:KEY_AT] + text(b"k" * 128) + PING[KEY_AT + 4 + 26:]),
    ("tracking flag 2", _replace(PING, 73, b"\x02")),
    ("object id out of sequence", _replace(PING, 87, struct.pack("<I", 5))),
    ("trailing byte", PING + b"\x00"),
    ("signature text longer than the archive", _replace(PING, 91, struct.pack("<I", 10**6))),
    ("cell count beyond the bytes left",
     _replace(_op_archive(), len(_op_archive()) - 28, struct.pack("<I", 2**30))),
    ("text array count beyond the bytes left",
     _replace(_list_archive(), len(_list_archive()) - 19, struct.pack("<I", 2**31))),
]


@pytest.mark.parametrize("name,data", DAMAGED, ids=[n for n, _ in DAMAGED])
def test_damaged_archive_is_rejected(name, data):
    with pytest.raises(codec.ArchiveError):
        codec.decode(data)


def test_both_codecs_reject_every_damaged_archive_alike():
    decoded = cpp_decode([data for _, data in DAMAGED])
    for (name, _), (status, _, message) in zip(DAMAGED, decoded):
        assert status == "ERROR", f"C++ accepted: {name}"


@pytest.mark.parametrize("archive", [PING, _op_archive(), _list_archive()],
                         ids=["ping", "grid_op", "grid_list"])
def test_every_truncation_is_rejected_by_both_codecs(archive):
    cuts = [archive[:n] for n in range(len(archive))]
    for cut in cuts:
        with pytest.raises(codec.ArchiveError):
            codec.decode(cut)
    assert all(status == "ERROR" for status, _, _ in cpp_decode(cuts))


def test_second_object_id_0_refers_back_and_the_base_keeps_its_defaults():
    # Base preamble with object id 0 instead of 1: a reference to the packet, no base members.
    data = PING[:87] + struct.pack("<I", 0)
    packet = codec.decode(data)
    assert packet == pk.CVtrPk_PingServer()
    (status, again, _), = cpp_decode([data])
    assert status == "OK" and again == codec.encode(packet)


def test_unregistered_class_cannot_be_written():
    class Stray(pk.CVtrPacket):
        pass

    with pytest.raises(codec.ArchiveError):
        codec.encode(Stray())


# --- Frame header -------------------------------------------------------------------------------

@pytest.mark.parametrize("size,header", [(0, b"       0"), (26, b"      1a"),
                                         (123, b"      7b"), (0xFFFFFFFF, b"ffffffff")])
def test_frame_header_is_blank_padded_lower_case_hex(size, header):
    assert frame.format_header(size) == header
    assert frame.parse_header(header) == size


@pytest.mark.parametrize("header,size", [(b"      1A", 26), (b"7b      ", 123), (b"  12zz  ", 18),
                                         (b"        ", None), (b"xyz12345", None)])
def test_frame_header_parsing(header, size):
    assert frame.parse_header(header) == size


def test_frame_header_refuses_a_payload_that_does_not_fit():
    with pytest.raises(ValueError):
        frame.format_header(2**32)
