"""Whether a Dask scheduler answers at an address, told in one line and soon.

distributed's client retries a refused connection for its whole time-out,
waits forever on a server that never speaks (the dashboard's port, any HTTP
server), and takes the first eight bytes of whatever answers for the length
of a message to allocate ("HTTP/1.1" is 3 EiB). So before a client is made,
the address is tried by hand: a Dask peer greets a new connection at once,
before it reads anything, with a short message of its own framing.
"""

from __future__ import annotations

import select
import socket
import struct
import time

from .errors import InputError

# A greeting is about a hundred bytes: its announced length says whether it is one.
GREETING_LIMIT = 1 << 16
# A scheduler greets within milliseconds; silence this long means asking whether HTTP answers.
SILENCE_BEFORE_HTTP = 1.0


def check_scheduler(address: str, timeout: float) -> None:
    """Raises InputError, within `timeout` seconds, unless a Dask peer greets a
    connection to a TCP address (other schemes are left to the client).
    distributed is not needed for it, so that it can load meanwhile."""
    scheme, _, location = address.rpartition("://")
    if scheme not in ("", "tcp"):
        return
    # host:port, or [v6 address]:port
    host, colon, port = location.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not colon or not host or not port.isdigit():
        raise InputError(f"--dask {address}: not an address of the form host:port or tcp://host:port")
    where = (host, int(port))
    deadline = time.monotonic() + timeout
    other = InputError(f"--dask {address}: not a Dask scheduler (it answered with something else)")
    try:
        with socket.create_connection(where, timeout=timeout) as peer:
            if not _readable(peer, min(SILENCE_BEFORE_HTTP, _left(deadline))) and _speaks_http(where, deadline):
                raise InputError(f"--dask {address}: not a Dask scheduler: it answers HTTP, as a dashboard does "
                                 "(a scheduler listens on a port of its own, 8786 unless told otherwise)")
            (length,) = struct.unpack("<Q", _read(peer, 8, deadline))
            if not 0 < length <= GREETING_LIMIT or b"pickle-protocol" not in _read(peer, length, deadline):
                raise other
    except EOFError:
        raise other from None
    except TimeoutError:
        raise InputError(f"--dask {address}: no Dask scheduler answered within {timeout:g} s") from None
    except OSError as error:
        raise InputError(f"--dask {address}: cannot reach the scheduler: {error.strerror or error}") from None


def _readable(peer: socket.socket, timeout: float) -> bool:
    return bool(select.select([peer], [], [], timeout)[0])


def _speaks_http(host_port: tuple[str, int], deadline: float) -> bool:
    try:
        with socket.create_connection(host_port, timeout=_left(deadline)) as probe:
            probe.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
            return _read(probe, 5, deadline) == b"HTTP/"
    except (OSError, EOFError):
        return False


def _read(peer: socket.socket, n: int, deadline: float) -> bytes:
    """Exactly n bytes; TimeoutError at the deadline, EOFError if the peer closes first."""
    data = bytearray()
    while len(data) < n:
        peer.settimeout(_left(deadline))
        chunk = peer.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


def _left(deadline: float) -> float:
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError
    return left
