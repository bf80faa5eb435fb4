"""Habits of the `corvane` command and the Python client on long transfers and slow servers:
progress drawn on a terminal only (and not with --quiet), progress callbacks in Python, one
unit (seconds) for every deadline with the old milliseconds still understood, and errors that
name the grid."""

from __future__ import annotations

import os
import pty
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import List, Optional, Tuple

import numpy as np
import pytest

from conftest import program
from corvane import CorvaneError

# Large enough for a whole-grid transfer to report several steps (16 MiB of float cells).
BIG = dict(rows=2048, cols=2048, xll=0.0, yll=0.0, cell_size=1.0)


@pytest.fixture(scope="module")
def big_server(tmp_path_factory):
    """A server holding grid "big" (BIG) and its window."""
    from conftest import Server
    server = Server(tmp_path_factory.mktemp("root"))
    client = server.client()
    client.window_make(**BIG)
    cells = np.arange(BIG["rows"] * BIG["cols"], dtype="<f4").reshape(BIG["rows"], BIG["cols"])
    client.write_window("big", cells)
    yield server
    server.stop()


def run_on_terminal(args: List[str], timeout: float = 60.0) -> Tuple[int, str, str]:
    """Runs `args` with standard error on a pseudo-terminal (standard output a pipe): its exit
    code, standard output, and what it wrote to the terminal."""
    master, slave = pty.openpty()
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen: List[bytes] = []

    def drain() -> None:
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the terminal's other side closed with the program
                return
            if not data:
                return
            seen.append(data)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    out, _ = process.communicate(timeout=timeout)
    reader.join(5)
    os.close(master)
    return process.returncode, out.decode(), b"".join(seen).decode(errors="replace")


@pytest.mark.parametrize("quiet", [False, True], ids=["terminal", "quiet"])
def test_pull_and_push_show_progress_on_a_terminal_only(big_server, tmp_path, quiet):
    corvane = str(program("corvane"))
    base = [corvane, "--port", str(big_server.port)] + (["--quiet"] if quiet else [])
    pulled = tmp_path / "big.tif"
    for label, args in (("pull", ["pull", "big", str(pulled)]),
                        ("push", ["push", str(pulled), "big", "--overwrite"])):
        code, out, terminal = run_on_terminal(base + args)
        assert code == 0, terminal
        assert label in out  # the outcome goes to standard output as always
        if quiet:
            assert terminal == ""
        else:
            assert f"{label} [" in terminal and "100%" in terminal, terminal
            assert terminal.count("%") >= 3, terminal  # several steps, not only the end
        # Standard error that is not a terminal gets no bar.
        piped = subprocess.run(base + args, capture_output=True, text=True, timeout=60)
        assert piped.returncode == 0 and piped.stderr == "", piped.stderr


def test_python_transfers_report_progress(big_server):
    client = big_server.client()
    for call in (lambda p: client.read_window("big", progress=p),
                 lambda p: client.write_window("big", np.zeros((BIG["rows"], BIG["cols"]),
                                                               "<f4"), progress=p),
                 lambda p: client.load("big", progress=p)):
        reports: List[Tuple[int, int]] = []
        call(lambda done, total: reports.append((done, total)))
        assert len(reports) >= 3, reports
        dones = [d for d, t in reports if t == reports[-1][1]]
        assert dones == sorted(dones) and reports[-1][0] == reports[-1][1] >= 4 * 2048 * 2048


class Silent:
    """A server on loopback that takes connections and never answers."""

    def __init__(self) -> None:
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def __enter__(self) -> "Silent":
        return self

    def __exit__(self, *exc_info) -> None:
        self.listener.close()


# --timeout as given, and the deadline it means in seconds (None: a usage error).
TIMEOUTS = [
    ("0.4", 0.4),
    ("1", 1.0),
    ("1.5s", 1.5),
    ("400ms", 0.4),
    ("1500", 1.5),  # the old spelling: whole milliseconds
    ("0", None),
    ("-1", None),
    ("soon", None),
    ("90000s", None),  # more than a day
]


@pytest.mark.parametrize("value,seconds", TIMEOUTS, ids=[t[0] for t in TIMEOUTS])
def test_cli_timeouts_are_seconds(value, seconds):
    with Silent() as silent:
        start = time.monotonic()
        result = subprocess.run([str(program("corvane")), "--port", str(silent.port),
                                 "--timeout", value, "ping"], capture_output=True, text=True,
                                timeout=60)
        elapsed = time.monotonic() - start
    if seconds is None:
        assert result.returncode == 2 and "bad timeout" in result.stderr, result.stderr
        return
    assert result.returncode == 3, result.stderr
    assert f"127.0.0.1:{silent.port}" in result.stderr
    assert seconds * 0.9 <= elapsed <= seconds + 10, elapsed


def test_cli_timeout_in_milliseconds_by_its_old_name():
    with Silent() as silent:
        start = time.monotonic()
        result = subprocess.run([str(program("corvane")), "--port", str(silent.port),
                                 "--timeout-ms", "400", "ping"], capture_output=True, text=True,
                                timeout=60)
        elapsed = time.monotonic() - start
    assert result.returncode == 3 and 0.36 <= elapsed <= 10.4, (result.stderr, elapsed)


def test_python_timeouts_are_seconds_with_fractions():
    with Silent() as silent:
        client = __import__("corvane").Client("127.0.0.1", silent.port, timeout=0.4)
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            client.describe("dem")
        assert 0.36 <= time.monotonic() - start <= 10.4


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), "2s", 90000],
                         ids=["zero", "negative", "nan", "inf", "text", "more-than-a-day"])
def test_python_refuses_a_timeout_that_is_not_a_deadline(timeout):
    """As the CLI refuses them: at once, naming the setting, not at the first exchange."""
    with pytest.raises(ValueError, match="timeout"):
        __import__("corvane").Client("127.0.0.1", 7100, timeout=timeout)


def test_python_errors_name_the_grid(big_server):
    client = big_server.client()
    with pytest.raises(CorvaneError, match="'no_such_grid'"):
        client.describe("no_such_grid")
    with pytest.raises(CorvaneError, match="'no_such_grid'"):
        client.block_load("no_such_grid", 0, 0, 2, 2)
    with pytest.raises(CorvaneError, match="'no_such_grid'.*'copy'"):
        client.copy("no_such_grid", "copy")
    with Silent() as silent:
        with pytest.raises(TimeoutError, match="'dem'"):
            __import__("corvane").Client("127.0.0.1", silent.port, timeout=0.3).describe("dem")
