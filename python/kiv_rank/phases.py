"""What the run is doing once the bars are full: ranking a large pool and
writing it out take seconds, which a still screen would not explain."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from contextlib import contextmanager


@contextmanager
def phase(what: str, progress: bool | None) -> Iterator[None]:
    """`what` on standard error while the block runs, then how long it took,
    where the bars show (a terminal, or progress=True)."""
    from tqdm import tqdm

    with tqdm(desc=what, total=1, bar_format="{desc} ...", file=sys.stderr,
              disable=None if progress is None else not progress) as line:
        yield
        line.bar_format = "{desc}: {elapsed}"
        line.update(1)
