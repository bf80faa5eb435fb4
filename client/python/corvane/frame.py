"""The frame around one archive on the TCP stream.

An 8-character header holds the payload length in lower-case hexadecimal, right-aligned and
padded with blanks ("      1a" for 26 bytes); the payload follows.
"""

from __future__ import annotations

from typing import Optional

HEADER_SIZE = 8
MAX_PAYLOAD = 0xFFFFFFFF  # the most that 8 hexadecimal digits (and the 32-bit size) can say

_HEX = "0123456789abcdefABCDEF"


def format_header(size: int) -> bytes:
    """The header for a payload of `size` bytes. Raises ValueError when it does not fit."""
    if size < 0 or size > MAX_PAYLOAD:
        raise ValueError(f"payload of {size} bytes does not fit a frame")
    return f"{size:8x}".encode("ascii")


def parse_header(header: bytes) -> Optional[int]:
    """The payload length from 8 header bytes, or None when no number can be read.

    Leading blanks are skipped; digits of either case are read up to the first other character.
    """
    text = header[:HEADER_SIZE].decode("latin-1").lstrip(" ")
    digits = ""
    for ch in text:
        if ch not in _HEX:
            break
        digits += ch
    return int(digits, 16) if digits else None


def frame(payload: bytes) -> bytes:
    """Header and payload as one byte string."""
    return format_header(len(payload)) + payload
