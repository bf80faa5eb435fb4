"""The test server fixture itself: a server whose port another process took first is started
again on another port instead of failing the test."""

from __future__ import annotations

import socket

import conftest


def test_a_server_whose_port_is_taken_starts_on_another(tmp_path, monkeypatch):
    # A bound, not listening socket: what a client connection holding the port looks like.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken_port = taken.getsockname()[1]
        picks = [taken_port]
        real_pick = conftest.free_port
        monkeypatch.setattr(conftest, "free_port", lambda: picks.pop() if picks else real_pick())
        root = tmp_path / "root"
        root.mkdir()
        server = conftest.Server(root)
        try:
            assert server.port != taken_port
            assert server.process.poll() is None
            with server.client() as client:
                client.ping()
        finally:
            server.stop()
