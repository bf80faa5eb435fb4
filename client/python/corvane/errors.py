"""Exceptions raised by the Corvane client.

Every failure the server reports travels as one of the protocol's error codes; the client turns a
response whose code is not ``ErrNone`` into :class:`CorvaneError`.  Failures that happen before
any answer arrives (nothing listens, the deadline passes, the server hangs up early) and answers
that cannot be decoded raise subclasses of it, so ``except CorvaneError`` catches everything the
client raises.

The failures without an answer are also the standard library's own: a
:class:`CorvaneConnectionError` is a :class:`ConnectionError` and a :class:`CorvaneTimeoutError`
is both that and a :class:`TimeoutError`, so code written for sockets catches them as it is.
"""

from __future__ import annotations

from typing import Any, Optional

from .packets import error_code_name


class CorvaneError(Exception):
    """The server answered with an error code, or the exchange failed.

    Attributes:
        code: the protocol's error code (for instance -10007), or None when no answer arrived.
        name: the code's name without padding (for instance "ErrGridCannotFind"), or None.
        response: the decoded response packet when there was one; it still carries whatever the
            server wrote into it before failing (for instance the resolved names of a copy).
    """

    def __init__(self, message: str, code: Optional[int] = None,
                 response: Any = None) -> None:
        self.code = code
        self.name = error_code_name(code) if code is not None else None
        self.response = response
        if code is not None:
            message = f"{message}: {self.name} ({code})"
        super().__init__(message)


class CorvaneConnectionError(CorvaneError, ConnectionError):
    """No answer: the connection was refused, timed out or closed before a whole response."""


class CorvaneTimeoutError(CorvaneConnectionError, TimeoutError):
    """No complete answer before the deadline (`Client.timeout`), connecting included."""


class CorvaneProtocolError(CorvaneError):
    """The server's answer was not a well-formed frame and archive, or not the expected class."""


class CorvaneWindowError(CorvaneError, ValueError):
    """A grid that lies wholly outside the server's access window: every cell read through the
    window would be missing, and a write would move the grid onto the window's place. The
    server keeps the first window it is given; to work with another geometry use another
    server, or one whose window may be changed. Also raised when a read's answers are in
    another geometry than the window the read is for: on a server whose window any client may
    replace, another client replaced it."""
