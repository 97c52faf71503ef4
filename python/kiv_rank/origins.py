"""Where each ranked image's detections lie in the input, so that a few of
them (the images a report draws) are read again without a second pass over
the pool: from the part that holds an image's first row on, until all its
rows are in."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .columns import Columns
from .reading import Part, arrow, convert, flags, numbers
from .rows import Rows


@dataclass(frozen=True)
class Origin:
    """The input's parts in input order, the columns read, for each row of
    the ranking its image's first row in the input, and the thresholds it
    was scored with."""

    parts: tuple[Part, ...]
    columns: Columns
    first_rows: np.ndarray  # int64
    iou_threshold: float
    score_threshold: float

    def detections(self, positions: np.ndarray, keys: pa.Array, counts: np.ndarray) -> list[Rows]:
        """The detections of the ranking's rows at `positions` (their keys and
        row counts given), each in input order."""
        from .splitting import plain_keys

        ends = np.cumsum([part.rows for part in self.parts])
        first_part = np.searchsorted(ends, self.first_rows[positions], side="right")
        found: list[list[Rows]] = [[] for _ in positions]
        missing = np.asarray(counts, dtype=np.int64).copy()
        wanted = keys
        part = int(first_part.min(initial=len(self.parts)))
        while part < len(self.parts) and missing.any():
            # Every image not yet whole that starts here or earlier; beyond, skip to the next start.
            open_ = (missing > 0) & (first_part <= part)
            if not open_.any():
                part = int(first_part[missing > 0].min())
                continue
            source = self.parts[part].source
            table = self.parts[part].read(self.columns.names())
            table_keys = plain_keys(pa.concat_arrays([_plain(chunk) for chunk in table.column(0).chunks])
                                    if table.num_rows else pa.array([], wanted.type))
            looked = wanted.take(arrow(np.flatnonzero(open_)))
            owner = pc.index_in(table_keys, value_set=looked.cast(table_keys.type))
            rows = arrow(np.flatnonzero(flags(pc.is_valid(owner))))
            if len(rows):
                batch = convert(table.take(rows).combine_chunks().to_batches()[0], self.columns, source)
                owners = np.flatnonzero(open_)[numbers(owner.take(rows).cast(pa.int64()))]
                for image in np.unique(owners).tolist():
                    mine = np.flatnonzero(owners == image)
                    found[image].append(batch.rows.take(mine))
                    missing[image] -= len(mine)
            part += 1
        return [Rows.concat(pieces) if pieces else _no_rows() for pieces in found]


def _plain(values: pa.Array) -> pa.Array:
    return values.dictionary_decode() if pa.types.is_dictionary(values.type) else values


def _no_rows() -> Rows:
    return Rows(np.zeros((0, 4), np.float32), np.zeros(0, np.float32), np.zeros(1, np.int64),
                np.zeros(0, np.float32), np.zeros(0, np.int64))
