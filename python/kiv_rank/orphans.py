"""Forked children that end with the process that forked them.

A `--dask local` run forks its cluster's workers. When the run dies without a
word (SIGKILL, the OOM killer), nothing closes the cluster. Dask's workers
watch a pipe from their parent, but each forked worker holds the earlier ones'
pipes open too, so they end one after another: in two seconds on an idle
machine, in more than fifteen on a loaded one. Here the kernel ends them with
their parent instead (Linux), or a watcher thread of theirs does (elsewhere).
"""

from __future__ import annotations

import ctypes
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

# Seconds between two looks at the parent, where the kernel does not watch it.
PARENT_CHECKED_EVERY = 0.2
_PR_SET_PDEATHSIG = 1

_parent: int | None = None  # the process whose children end with it, while it forks them
_hooked = False


@contextmanager
def children_end_with_this_process() -> Iterator[None]:
    """Processes forked within the block end when this process ends, however
    it ends."""
    global _parent, _hooked
    if not _hooked:
        os.register_at_fork(after_in_child=_end_with_parent)
        _hooked = True
    _parent = os.getpid()
    try:
        yield
    finally:
        _parent = None


def _end_with_parent() -> None:
    global _parent
    parent = _parent
    if parent is None or os.getpid() == parent:
        return
    _parent = os.getpid()  # and what this child forks ends with it
    if sys.platform == "linux":
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:  # it died before the kernel was told
            os._exit(1)
    else:
        threading.Thread(target=_watch_parent, args=(parent,), name="kiv-rank parent watch", daemon=True).start()


def _watch_parent(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(PARENT_CHECKED_EVERY)
    os._exit(1)
