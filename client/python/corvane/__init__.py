"""Python client of the Corvane grid server: packets, the archive codec and a blocking client."""

from .client import Client, GridInfo, Window
from .errors import (CorvaneConnectionError, CorvaneError, CorvaneProtocolError,
                     CorvaneTimeoutError, CorvaneWindowError)
from .packets import (CELL_FLOAT, CELL_INT, MISSING_FLOAT, MISSING_INT, SIGNATURE, ActionID,
                      ActionType, ErrorCode, error_code_name)

__all__ = [
    "Client", "GridInfo", "Window", "CorvaneError", "CorvaneConnectionError",
    "CorvaneProtocolError", "CorvaneTimeoutError", "CorvaneWindowError", "ActionID", "ActionType", "ErrorCode", "error_code_name",
    "CELL_INT", "CELL_FLOAT", "MISSING_INT", "MISSING_FLOAT", "SIGNATURE",
]
