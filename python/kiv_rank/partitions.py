"""Images whose rows lie in several tasks: partitioned by image, held on disk,
and put back together one partition at a time.

A detector run at several scales writes one file per scale, and a pool may be
shuffled: then most images lie in several tasks, and holding their rows until
each one's last piece arrives would hold the pool. Instead the plan cuts the
numbering of those images into ranges of about PARTITION_ROWS rows. The worker
that reads a task packs its rows of such images by partition, each block in
input order, and the main process appends them to one unlinked temporary file
(gone with the process, however it ends). Once every task is in, a partition's
blocks are read back in task order, so its rows are in input order, and a
stable sort by image gives each image its rows as the input has them. Memory
follows the partition, not the pool, and the cost grows with the rows,
whatever their order.
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .errors import InputError
from .rows import ImageBatch, Rows
from .scoring import BatchOutcome, score_batch

# Rows of a partition: what one worker holds while it puts its images together.
PARTITION_ROWS = 1 << 18
# A block holds these per-row fields, then the class probabilities; the 8-byte
# fields come first and blocks are padded to 8 bytes, so every field is aligned.
_FIELDS: tuple[tuple[str, type, int], ...] = (
    ("ids", np.int64, 1), ("scales", np.int64, 1), ("boxes", np.float32, 4), ("uncertainty", np.float32, 1),
    ("positions", np.int32, 1), ("widths", np.int32, 1))
_ROW_BYTES = sum(np.dtype(kind).itemsize * width for _, kind, width in _FIELDS)


def partition_bounds(counts: np.ndarray, crossing: np.ndarray) -> np.ndarray:
    """The image id where each partition starts, then the number of images:
    ranges of ids holding about PARTITION_ROWS rows of crossing images each."""
    rows = np.cumsum(np.where(crossing, counts, 0))
    total = int(rows[-1]) if len(rows) else 0
    n = max(1, -(-total // PARTITION_ROWS))
    inner = np.searchsorted(rows, np.arange(1, n, dtype=np.int64) * (total / n), side="right")
    return np.concatenate([[0], inner, [len(counts)]]).astype(np.int64)


@dataclass(frozen=True)
class Blocks:
    """A task's rows of crossing images by partition: block p is bytes
    offsets[p]:offsets[p + 1] of data and holds rows[p] rows, in input order."""

    data: np.ndarray  # uint8
    offsets: np.ndarray  # int64 (partitions + 1,)
    rows: np.ndarray  # int64 (partitions,)


def pack(ids: np.ndarray, positions: np.ndarray, rows: Rows, bounds: np.ndarray) -> Blocks:
    """Rows of crossing images in input order (ids: each row's image;
    positions: each row's place in its task), packed by partition."""
    labels = np.searchsorted(bounds, ids, side="right")
    order = np.argsort(labels, kind="stable")
    rows = rows.take(order)
    fields = {"ids": ids[order], "positions": positions[order].astype(np.int32), "scales": rows.scales,
              "boxes": rows.boxes, "uncertainty": rows.uncertainty, "widths": rows.widths().astype(np.int32)}
    starts = np.searchsorted(labels[order], np.arange(1, len(bounds) + 1)).tolist()
    sizes = [(end - start) * _ROW_BYTES + int(rows.prob_offsets[end] - rows.prob_offsets[start]) * 4
             for start, end in zip(starts[:-1], starts[1:])]
    offsets = np.concatenate([[0], np.cumsum([size + -size % 8 for size in sizes])]).astype(np.int64)
    data = np.zeros(int(offsets[-1]), np.uint8)
    for block, (start, end) in enumerate(zip(starts[:-1], starts[1:])):
        at = int(offsets[block])
        arrays = [fields[name][start:end] for name, _, _ in _FIELDS]
        arrays.append(rows.probabilities[rows.prob_offsets[start]:rows.prob_offsets[end]])
        for values in arrays:
            raw = np.ascontiguousarray(values).reshape(-1).view(np.uint8)
            data[at:at + len(raw)] = raw
            at += len(raw)
    return Blocks(data, offsets, np.diff(starts).astype(np.int64))


def unpack(block: bytes, n: int) -> tuple[np.ndarray, Rows, np.ndarray]:
    """A block's ids, rows and positions in its task (views of its bytes)."""
    data = np.frombuffer(block, np.uint8)
    fields: dict[str, np.ndarray] = {}
    at = 0
    for name, kind, width in _FIELDS:
        size = n * width * np.dtype(kind).itemsize
        fields[name] = data[at:at + size].view(kind).reshape((n, width) if width > 1 else (n,))
        at += size
    offsets = np.zeros(n + 1, np.int64)
    np.cumsum(fields["widths"], out=offsets[1:])
    probabilities = data[at:at + int(offsets[-1]) * 4].view(np.float32)
    rows = Rows(fields["boxes"], probabilities, offsets, fields["uncertainty"], fields["scales"])
    return fields["ids"], rows, fields["positions"]


class Spill:
    """Every task's blocks, in one temporary file that has no name: nothing
    is left behind, whatever ends the process."""

    def __init__(self, tasks: int, partitions: int) -> None:
        self._file = tempfile.TemporaryFile(prefix="kiv-rank-")
        self._end = 0
        self._starts = np.zeros(tasks, np.int64)  # where each task's blocks begin in the file
        self._offsets = np.zeros((tasks, partitions + 1), np.int64)
        self._rows = np.zeros((tasks, partitions), np.int64)

    def close(self) -> None:
        self._file.close()

    def add(self, task: int, blocks: Blocks) -> None:
        view = memoryview(blocks.data)
        try:
            while view:
                view = view[os.pwrite(self._file.fileno(), view, self._end + len(blocks.data) - len(view)):]
        except OSError as error:
            raise InputError(f"cannot hold the rows of scattered images in {tempfile.gettempdir()} (TMPDIR): "
                             f"{error.strerror}") from None
        self._starts[task] = self._end
        self._offsets[task] = blocks.offsets
        self._rows[task] = blocks.rows
        self._end += len(blocks.data)

    def rows(self, partition: int) -> int:
        return int(self._rows[:, partition].sum())

    def blocks(self, partition: int) -> tuple[list[bytes], np.ndarray, np.ndarray]:
        """The partition's blocks in task order, their row counts and their tasks."""
        tasks = np.flatnonzero(self._rows[:, partition])
        starts = self._starts[tasks] + self._offsets[tasks, partition]
        ends = self._starts[tasks] + self._offsets[tasks, partition + 1]
        fd = self._file.fileno()
        return ([os.pread(fd, int(end - start), int(start)) for start, end in zip(starts, ends)],
                self._rows[tasks, partition], tasks)


@dataclass(frozen=True)
class PartitionOutcome:
    outcome: BatchOutcome
    last_tasks: np.ndarray  # int64: for each image scored, the task where its last row lies
    incomplete: int  # images with rows in tasks that were not read (after a stop)
    # Images with rows of different class counts: (image, the task of its last row, then the
    # task and the place there of its first row whose count differs from its first row's)
    ragged: list[tuple[int, int, int, int]]


def score_partition(blocks: Sequence[bytes], rows: np.ndarray, tasks: np.ndarray, first_id: int,
                    counts: np.ndarray, iou_threshold: float, score_threshold: float,
                    reports: str | None) -> PartitionOutcome:
    """A worker's job: a partition's images put together, each on its rows in
    input order, and scored; counts[i] is image first_id + i's row count."""
    unpacked = [unpack(block, int(n)) for block, n in zip(blocks, rows)]
    ids = np.concatenate([piece[0] for piece in unpacked])
    order = np.argsort(ids, kind="stable")
    ids = ids[order]
    joined = Rows.concat([piece[1] for piece in unpacked]).take(order)
    positions = np.concatenate([piece[2] for piece in unpacked])[order]
    row_tasks = np.repeat(tasks, rows)[order]
    images, starts, sizes = np.unique(ids, return_index=True, return_counts=True)
    complete = sizes == counts[images - first_id]
    widths = joined.widths()
    odd = np.flatnonzero(widths != np.repeat(widths[starts], sizes))
    odd_images = np.searchsorted(starts, odd, side="right") - 1
    first_odd = odd[np.unique(odd_images, return_index=True)[1]]
    last_tasks = row_tasks[starts + sizes - 1]
    ragged = []
    for row in first_odd.tolist():
        image = int(np.searchsorted(starts, row, side="right")) - 1
        if complete[image]:
            ragged.append((int(images[image]), int(last_tasks[image]), int(row_tasks[row]), int(positions[row])))
    keep = complete.copy()
    keep[odd_images] = False
    batch = ImageBatch.pack(images, sizes, joined).subset(keep)
    last_tasks = last_tasks[keep]
    return PartitionOutcome(score_batch(batch, iou_threshold, score_threshold, reports), last_tasks,
                            int(np.count_nonzero(~complete)), ragged)
