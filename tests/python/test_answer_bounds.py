"""Every client (the `corvane` command, GDAL's programs through the driver, the Python client)
against a stand-in server that answers one kind of request with a frame announcing 4 GiB and a
stream of zeros: the client refuses it, naming the server, and its peak resident memory stays
within a few MiB of the largest answer its request can get. A frame within that bound that
stops halfway is held only as far as it came."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pytest

from conftest import bin_dir, program
from corvane import codec, frame
from corvane import packets as pk
from corvane.packets import ActionID

MIB = 1 << 20
# The window the stand-in reports, and so the largest GridLoad answer a client may accept.
ROWS, COLS = 64, 64
# What the stand-in sends after a hostile header: enough to show a client that takes it in,
# little enough for a machine that runs the test against such a client.
HOSTILE_BYTES = 512 * MIB
# Memory a client may use beyond its own footprint and the largest answer it expects.
SLACK = 8 * MIB
# A sanitizer build's allocator pads every block and keeps freed ones a while: the same client
# holds a few MiB more there.
SANITIZER_SLACK = 8 * MIB if os.environ.get("CORVANE_SANITIZER_PRELOAD") else 0


def _recv_exactly(conn: socket.socket, size: int) -> Optional[bytes]:
    data = b""
    while len(data) < size:
        chunk = conn.recv(min(size - len(data), MIB))
        if not chunk:
            return None
        data += chunk
    return data


def _answer(request: pk.CVtrPacket, cells_off: int = 0, too_big: bool = False
            ) -> pk.CVtrPacket:
    """A well-formed answer: the request changed in place, geometry from the stand-in window.
    `cells_off` cells more (or fewer) than the geometry says go into a cell array; `too_big`:
    a GridLoad is refused as too big for a whole-grid answer."""
    request.m_ActionType = int(pk.ActionType.atResponse)
    request.m_ErrorCode = int(pk.ErrorCode.ErrNone)
    for member, value in (("m_GrdCountY", ROWS), ("m_GrdCountX", COLS), ("m_CoordXLL", 0.0),
                          ("m_CoordYLL", 0.0), ("m_CellSize", 1.0), ("m_GrdCellType", 2)):
        if hasattr(request, member) and request.m_ActionID != ActionID.BlockLoad:
            setattr(request, member, value)
    if request.m_ActionID == ActionID.BlockLoad:
        request.m_GrdCellType = 2
        cells = max(0, request.m_GrdCountY) * max(0, request.m_GrdCountX)
        request.m_BlkDataFLT = np.zeros(max(0, cells + cells_off), "<f4")
    if request.m_ActionID == ActionID.GridLoad and too_big:
        request.m_ErrorCode = int(pk.ErrorCode.ErrGridTooBig)
    elif request.m_ActionID == ActionID.GridLoad:
        request.m_GrdDataFLT = np.zeros(ROWS * COLS + cells_off, "<f4")
    if request.m_ActionID == ActionID.GridList:
        request.m_GridNames = ["g"]
    return request


class StandIn:
    """A server on loopback that answers every request well except those of `action`, which
    get a frame announcing `announce` bytes followed by at most `send` bytes of zeros (then
    nothing until the client hangs up, at most `hold` seconds). `action` None: every
    connection is closed as soon as its request has arrived (what a client costs on its own).
    The cell arrays of good answers hold `cells_off` cells more than their geometry says;
    `too_big`: GridLoads are refused as too big (a client then reads by blocks)."""

    def __init__(self, action: Optional[int], announce: int = frame.MAX_PAYLOAD,
                 send: int = HOSTILE_BYTES, hold: float = 10.0, cells_off: int = 0,
                 too_big: bool = False,
                 misfit: Optional[Callable[[pk.CVtrPacket], pk.CVtrPacket]] = None) -> None:
        """`misfit`: requests of `action` get the whole frame of `misfit(request)` instead."""
        self.action, self.announce, self.send, self.hold = action, announce, send, hold
        self.cells_off, self.too_big = cells_off, too_big
        self.misfit = misfit
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.hostile_sent = 0  # frames announced too large
        self.stopping = False
        self.threads: List[threading.Thread] = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self) -> None:
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            conn.settimeout(self.hold)
            try:
                header = _recv_exactly(conn, frame.HEADER_SIZE)
                size = frame.parse_header(header or b"")
                payload = _recv_exactly(conn, size) if size else None
                if payload is None or self.action is None:
                    return
                request = codec.decode(payload)
                if request.m_ActionID != self.action:
                    conn.sendall(frame.frame(codec.encode(_answer(request, self.cells_off, self.too_big))))
                    return
                self.hostile_sent += 1
                if self.misfit is not None:
                    conn.sendall(frame.frame(codec.encode(self.misfit(request))))
                    return
                conn.sendall(frame.format_header(self.announce))
                zeros = bytes(MIB)
                end = time.monotonic() + self.hold
                sent = 0
                while sent < self.send and time.monotonic() < end and not self.stopping:
                    conn.sendall(zeros[:min(MIB, self.send - sent)])
                    sent += min(MIB, self.send - sent)
                while time.monotonic() < end and not self.stopping and conn.recv(4096):
                    pass
            except OSError:
                return  # the client hung up: what it should do

    def close(self) -> None:
        self.stopping = True
        self.listener.close()
        for thread in self.threads:
            thread.join(self.hold + 5)

    def __enter__(self) -> "StandIn":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


# Runs a program and writes its exit code and peak resident memory (KiB) to a file. A process
# reports in its peak the memory of the process it was forked from, so the program is started
# from this small process rather than from the test's own.
LAUNCHER = """
import os, signal, sys, time
report, timeout, args = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
pid = os.posix_spawn(args[0], args, os.environ)
end = time.monotonic() + timeout
while True:
    done, status, usage = os.wait4(pid, os.WNOHANG)
    if done == pid:
        break
    if time.monotonic() > end:
        os.kill(pid, signal.SIGKILL)
        done, status, usage = os.wait4(pid, 0)
        break
    time.sleep(0.01)
with open(report, "w") as f:
    f.write(f"{os.waitstatus_to_exitcode(status)} {usage.ru_maxrss}")
"""


def run_measured(args: Sequence[str], env: Optional[Dict[str, str]] = None,
                 timeout: float = 60.0) -> Tuple[int, str, int]:
    """Runs `args` to its end; its exit code (negative for a signal), standard error, and peak
    resident memory in bytes."""
    with tempfile.TemporaryDirectory() as folder:
        report = Path(folder) / "report"
        args = list(args)
        if not os.path.isabs(args[0]):
            args[0] = shutil.which(args[0]) or args[0]
        result = subprocess.run([sys.executable, "-c", LAUNCHER, str(report), str(timeout),
                                 *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=dict(os.environ, **(env or {})), timeout=timeout + 30)
        code, peak_kib = (int(v) for v in report.read_text().split())
        return code, result.stderr.decode(errors="replace"), peak_kib * 1024


def gdal_env() -> Dict[str, str]:
    plugins = os.environ.get("CORVANE_GDAL_PLUGIN_DIR") or str(bin_dir().parent / "lib" /
                                                              "gdalplugins")
    if not (Path(plugins) / "gdal_CORVANE.so").is_file():
        pytest.skip(f"the GDAL driver is not built in {plugins}")
    env = {"GDAL_DRIVER_PATH": plugins}
    # A sanitizer build's plugin needs its runtimes loaded first into GDAL's programs.
    preload = os.environ.get("CORVANE_SANITIZER_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
    return env


PYTHON_CLIENT = """
import sys, corvane
client = corvane.Client("127.0.0.1", int(sys.argv[1]), timeout=20)
call = sys.argv[2]
try:
    if call == "ping": client.ping()
    elif call == "list": client.list()
    elif call == "describe": client.describe("g")
    elif call == "window_get": client.window_get()
    elif call == "block_load": client.block_load("g", 0, 0, 10, 10)
    elif call == "load": client.load("g")
    elif call == "read_window": client.read_window("g")
except corvane.CorvaneError as exc:
    print(f"{type(exc).__name__}: {exc}", file=sys.stderr)
    sys.exit(1)
"""


def client_command(kind: str, port: int, call: Sequence[str], tmp: Path
                   ) -> Tuple[List[str], Dict[str, str]]:
    """The command line that makes client `kind` do `call` against 127.0.0.1:`port`."""
    if kind == "corvane":
        return [str(program("corvane")), "--port", str(port), "--timeout", "20", *call], {}
    if kind == "gdal":
        name = f"CORVANE:127.0.0.1:{port}" + (":g" if call[1] == "grid" else "")
        tool = call[0]
        args = [tool, name] + ([str(tmp / "out.tif")] if tool == "gdal_translate" else [])
        return args, gdal_env()
    env = {"PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return [sys.executable, "-c", PYTHON_CLIENT, str(port), *call], env


# client, what it does, the action answered with 4 GiB, the largest answer it may expect.
CASES = [
    ("corvane", ["ping"], ActionID.PingServer, 64 * 1024),
    ("corvane", ["list"], ActionID.GridList, 64 * MIB),
    ("corvane", ["describe", "g"], ActionID.GridDescribe, 64 * 1024),
    ("corvane", ["window", "get"], ActionID.AccWndGet, 64 * 1024),
    ("corvane", ["block", "load", "g", "0", "0", "10", "10"], ActionID.BlockLoad, 64 * 1024),
    ("corvane", ["pull", "g", "out.tif"], ActionID.GridDescribe, 64 * 1024),
    ("corvane", ["pull", "g", "out.tif"], ActionID.GridLoad, 4 * ROWS * COLS + 64 * 1024),
    ("gdal", ["gdalinfo", "grid"], ActionID.GridDescribe, 64 * 1024),
    ("gdal", ["gdalinfo", "root"], ActionID.GridList, 64 * MIB),
    ("gdal", ["gdal_translate", "grid"], ActionID.BlockLoad, 4 * ROWS * COLS + 64 * 1024),
    ("python", ["ping"], ActionID.PingServer, 64 * 1024),
    ("python", ["list"], ActionID.GridList, 64 * MIB),
    ("python", ["describe"], ActionID.GridDescribe, 64 * 1024),
    ("python", ["window_get"], ActionID.AccWndGet, 64 * 1024),
    ("python", ["block_load"], ActionID.BlockLoad, 64 * 1024),
    ("python", ["load"], ActionID.GridLoad, 4 * ROWS * COLS + 64 * 1024),
    ("python", ["read_window"], ActionID.GridLoad, 4 * ROWS * COLS + 64 * 1024),
]


@pytest.mark.parametrize("kind,call,action,largest", CASES,
                         ids=[f"{c[0]}-{'_'.join(c[1][:2])}-{c[2].name}" for c in CASES])
def test_a_frame_larger_than_any_answer_is_refused(kind, call, action, largest, tmp_path):
    call = [str(tmp_path / a) if a == "out.tif" else a for a in call]
    with StandIn(None) as closing:
        args, env = client_command(kind, closing.port, call, tmp_path)
        _, _, footprint = run_measured(args, env)
    with StandIn(action) as hostile:
        args, env = client_command(kind, hostile.port, call, tmp_path)
        code, err, peak = run_measured(args, env)
    assert hostile.hostile_sent == 1, err  # the client got as far as the request tested
    assert peak <= footprint + largest + SLACK + SANITIZER_SLACK, (
        f"peak {peak / MIB:.1f} MiB, on its own {footprint / MIB:.1f} MiB, largest answer "
        f"{largest / MIB:.2f} MiB\n{err}")
    assert code != 0, err
    assert f"127.0.0.1:{hostile.port}" in err and "refused" in err, err


# A block of 2048 x 2048 cells may be answered in 16 MiB; the stand-in announces that much and
# sends 1 MiB of it before it falls silent until the client's deadline.
PARTIAL_CASES = [
    ("corvane", ["--timeout", "2", "block", "load", "g", "0", "0", "2048", "2048"]),
    ("python", ["partial_block"]),
]


@pytest.mark.parametrize("kind,call", PARTIAL_CASES, ids=[c[0] for c in PARTIAL_CASES])
def test_an_answer_within_the_bound_is_held_only_as_far_as_it_came(kind, call, tmp_path):
    announce = 2048 * 2048 * 4 + 4096
    if kind == "python":
        script = PYTHON_CLIENT.replace("timeout=20", "timeout=2").replace(
            'elif call == "load"', 'elif call == "partial_block": '
            'client.block_load("g", 0, 0, 2048, 2048)\n    elif call == "load"')
    with StandIn(None) as closing:
        args, env = client_command(kind, closing.port, call, tmp_path)
        if kind == "python":
            args[2] = script
        _, _, footprint = run_measured(args, env)
    with StandIn(ActionID.BlockLoad, announce=announce, send=MIB, hold=5.0) as stalling:
        args, env = client_command(kind, stalling.port, call, tmp_path)
        if kind == "python":
            args[2] = script
        code, err, peak = run_measured(args, env)
    assert stalling.hostile_sent == 1, err
    assert code != 0 and f"127.0.0.1:{stalling.port}" in err, err
    assert peak <= footprint + 4 * MIB + SANITIZER_SLACK, (
        f"peak {peak / MIB:.1f} MiB, on its own {footprint / MIB:.1f} MiB\n{err}")


# A block or grid answer whose cell array holds other than its rows x columns: the command
# refuses it, naming the server, and reads or writes nothing past the array it got.
# Pull reads the whole grid, or by blocks where the server refuses it whole.
CELL_COUNT_CASES = [
    (command, off, by_blocks)
    for command, by_blocks in ((["block", "load", "g", "0", "0", "10", "10", "--print"], False),
                               (["block", "load", "g", "0", "0", "10", "10", "--json"], False),
                               (["pull", "g", "out.tif"], False),
                               (["pull", "g", "out.tif"], True))
    for off in (-7, 7000)
]


@pytest.mark.parametrize("call,off,by_blocks", CELL_COUNT_CASES,
                         ids=[f"{'_'.join(c[0][:2])}-{c[0][-1]}{'-blocks' if c[2] else ''}"
                              f"{c[1]:+d}" for c in CELL_COUNT_CASES])
def test_an_answer_whose_cells_do_not_fit_its_geometry_is_refused(call, off, by_blocks,
                                                                    tmp_path):
    call = [str(tmp_path / a) if a == "out.tif" else a for a in call]
    with StandIn(-1, cells_off=off, too_big=by_blocks) as lying:
        args, env = client_command("corvane", lying.port, call, tmp_path)
        result = subprocess.run(args, capture_output=True, timeout=60,
                                env=dict(os.environ, **env))
    err = result.stderr.decode(errors="replace")
    assert result.returncode == 1, (result.returncode, err)
    assert f"127.0.0.1:{lying.port}" in err and "cells" in err, err
    assert not (tmp_path / "out.tif").exists(), err


def _half_the_cells(request: pk.CVtrPacket) -> pk.CVtrPacket:
    answer = _answer(request)
    for member in ("m_BlkDataFLT", "m_GrdDataFLT"):
        if hasattr(answer, member):
            setattr(answer, member, getattr(answer, member)[:len(getattr(answer, member)) // 2])
    return answer


def _floats_called_integers(request: pk.CVtrPacket) -> pk.CVtrPacket:
    answer = _answer(request)
    answer.m_GrdCellType = 1  # the cells stay in the float array; the integer one is empty
    return answer


# Every client against answers whose cells do not fill what was asked for (the command's cell
# counts beside their geometry are tested above): client, what it does, the action answered
# amiss, how.
MISFIT_CASES = [
    ("corvane", ["--json", "block", "load", "g", "0", "0", "10", "10"], ActionID.BlockLoad,
     _floats_called_integers),
    ("corvane", ["block", "load", "g", "0", "0", "10", "10", "--out", "out.tif"],
     ActionID.BlockLoad, _floats_called_integers),
    ("gdal", ["gdal_translate", "grid"], ActionID.BlockLoad, _half_the_cells),
    ("python", ["block_load"], ActionID.BlockLoad, _half_the_cells),
    ("python", ["block_load"], ActionID.BlockLoad, _floats_called_integers),
    ("python", ["load"], ActionID.GridLoad, _half_the_cells),
]


@pytest.mark.parametrize("kind,call,action,misfit", MISFIT_CASES,
                         ids=[f"{c[0]}-{'_'.join(c[1])}-{c[3].__name__}"
                              for c in MISFIT_CASES])
def test_an_answer_without_the_cells_asked_for_is_refused(kind, call, action, misfit,
                                                          tmp_path):
    """A whole, decodable answer whose cells do not fill what the request asked for: the
    client fails with a message, and neither crashes nor shows cells it was not sent."""
    call = [str(tmp_path / a) if a == "out.tif" else a for a in call]
    with StandIn(action, misfit=misfit) as broken:
        args, env = client_command(kind, broken.port, call, tmp_path)
        result = subprocess.run(args, env=dict(os.environ, **env), capture_output=True,
                                timeout=60)
    err = result.stderr.decode(errors="replace")
    assert broken.hostile_sent == 1, err
    assert result.returncode > 0, f"exit {result.returncode}\n{err}"
    assert err.strip(), "no message"
    assert b"min" not in result.stdout and b'"ok":true' not in result.stdout, result.stdout
