"""Fixtures shared by the Python client's tests: where the built programs are, and the real
server started on a free loopback port over a temporary root folder."""

from __future__ import annotations

import os
import socket
import subprocess
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, Optional

import pytest

from corvane import Client


def bin_dir() -> Path:
    """The build's bin folder (CORVANE_BIN_DIR, set by CTest)."""
    configured = os.environ.get("CORVANE_BIN_DIR")
    if configured:
        return Path(configured)
    return Path(__file__).resolve().parents[2] / "build" / "bin"


def program(name: str) -> Path:
    """A built program, or a skip saying which one is missing."""
    path = bin_dir() / name
    if not path.is_file() or not os.access(path, os.X_OK):
        pytest.skip(f"{path} is not built")
    return path


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens_on(pid: int, port: int) -> bool:
    """True when process `pid` holds a socket listening at `port` (from the kernel's table of
    TCP sockets and the process's descriptors)."""
    inodes = set()
    with open("/proc/net/tcp") as table:
        next(table)  # the column names
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:  # 0A: listening
                inodes.add(fields[9])
    if not inodes:
        return False
    fds = Path(f"/proc/{pid}/fd")
    try:
        links = [os.readlink(fd) for fd in fds.iterdir()]
    except OSError:
        return False
    return any(link == f"socket:[{inode}]" for link in links for inode in inodes)


class Server:
    """bin/corvane-server PORT ROOT as a child process, listening on 127.0.0.1 only."""

    # The port is free when it is picked, but another process (a client's connection takes its
    # local port from the same range) may bind it before the server does: the server then ends
    # with "Address already in use", and it is started again on another port.
    ATTEMPTS = 5

    def __init__(self, root: Path, env: Optional[Dict[str, str]] = None) -> None:
        self.root = root
        full_env = dict(os.environ, VTR_BIND_ADDRESS="127.0.0.1", **(env or {}))
        for attempt in range(1, self.ATTEMPTS + 1):
            self.port = free_port()
            self.log = open(root.parent / f"server-{self.port}.out", "wb")
            self.process = subprocess.Popen(
                [str(program("corvane-server")), str(self.port), str(root)], cwd=str(root),
                env=full_env, stdout=self.log, stderr=subprocess.STDOUT)
            try:
                self._wait_until_listening(10.0)
                return
            except RuntimeError:
                taken = "Address already in use" in self.output()
                if not taken or attempt == self.ATTEMPTS:
                    raise
                self.stop()

    def _wait_until_listening(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"server exited with {self.process.returncode}: "
                                   f"{self.output()}")
            # Another process may have bound the port first: it then answers, but not for this
            # server, which ends with "Address already in use".
            if listens_on(self.process.pid, self.port):
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"server did not listen on port {self.port} within {seconds} s")

    def client(self, timeout: float = 20.0) -> Client:
        return Client("127.0.0.1", self.port, timeout)

    def output(self) -> str:
        if not self.log.closed:
            self.log.flush()
        return (self.root.parent / f"server-{self.port}.out").read_text(errors="replace")

    def stop(self) -> None:
        """Ends the child (by its own process id) if it still runs."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.log.close()


@pytest.fixture
def start_server(tmp_path_factory) -> Iterator[Callable[..., Server]]:
    """Starts servers on fresh temporary roots; all are stopped at the end of the test."""
    started = []

    def start(env: Optional[Dict[str, str]] = None) -> Server:
        root = tmp_path_factory.mktemp("root")
        server = Server(root, env)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def _module_server(tmp_path_factory, env: Optional[Dict[str, str]] = None) -> Iterator[Server]:
    server = Server(tmp_path_factory.mktemp("root"), env)
    yield server
    server.stop()


# A window that a solid server holds in memory but that 1 MiB of usable memory cannot hold
# seven times, so a server with VTR_RAM_CEILING_MB=1 serves it block by block.
WINDOW = dict(rows=300, cols=250, xll=1000.0, yll=2000.0, cell_size=10.0)


@pytest.fixture(scope="module")
def solid_server(tmp_path_factory) -> Iterator[Server]:
    """A server whose access window (WINDOW) is held in memory."""
    yield from _module_server(tmp_path_factory)


@pytest.fixture(scope="module")
def hollow_server(tmp_path_factory) -> Iterator[Server]:
    """A server that works block by block (VTR_RAM_CEILING_MB=1)."""
    yield from _module_server(tmp_path_factory, {"VTR_RAM_CEILING_MB": "1"})
