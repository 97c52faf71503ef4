"""score_batch: the images of an Arrow table scored in one native call per
record batch, for pipelines that hold their detections themselves (Ray Data,
Spark, an inference loop).

An image's rows lie together, so a record batch holds whole images but for
the one it ends in, which the next batch completes.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .columns import Columns
from .diagnosis import with_cause
from .errors import InputError
from .reading import _missing, arrow, check_schema, narrow, numbers
from .scoring import IOU_THRESHOLD, SCORE_THRESHOLD, Reports, score_arrays
from .tables import list_rows, record_batches
from .uncertainty import derive

# What an error names as the place of the input.
SOURCE = "batch"


def score_batch(batch: Any, *, columns: Columns = Columns(), iou_threshold: float = IOU_THRESHOLD,
                score_threshold: float = SCORE_THRESHOLD, reasons: bool = False, threads: int | None = None,
                failure_log: Reports = None, uncertainty: str | None = None) -> pa.Table:
    """Scores the images of a table with one row per detection, each image's rows together:
    a pyarrow Table, RecordBatch or RecordBatchReader, a pandas or polars DataFrame, a DuckDB
    relation, or anything with __arrow_c_stream__ or __arrow_c_array__.

    Returns one row per image, in input order: image, score (float32; null where it failed),
    detections, error (null where it scored); with `reasons`, also objects (int64) and
    largest_object (float32; null where there is no object). Scores are KIV.run's, bit for bit.
    `threads` threads score (default: one per available processor); the result does not
    depend on it. `failure_log`: where the extension's report of each failed image is
    appended (a path, an open file, a file descriptor; default: nowhere). `uncertainty`
    derives the uncertainty from the class probabilities, as for rank_files."""
    from .api import check_thresholds, with_uncertainty

    check_thresholds(iou_threshold, score_threshold)
    columns = with_uncertainty(columns, uncertainty)
    if threads is not None and threads < 1:
        raise InputError(f"threads must be at least 1, not {threads}")
    schema, batches = record_batches(batch, columns, SOURCE)
    check_schema(schema, columns, SOURCE)
    parts = list(_scored_parts(batches, columns, iou_threshold, score_threshold, reasons, threads, failure_log))
    return _table(parts, schema.field(columns.image).type, reasons)


@dataclass(frozen=True)
class _Part:
    """The scored images of one stretch of rows."""

    keys: pa.Array
    scores: np.ndarray
    counts: np.ndarray
    errors: list[str | None]
    objects: np.ndarray | None
    largest: np.ndarray | None


def _scored_parts(batches: Iterator[pa.RecordBatch], columns: Columns, iou_threshold: float,
                  score_threshold: float, reasons: bool, threads: int | None,
                  failure_log: Reports) -> Iterator[_Part]:
    """Each record batch's whole images scored at once; the image a batch ends in waits
    for the batches that complete it."""
    pending: list[pa.RecordBatch] = []  # the rows so far of the image the last batch ended in
    pending_key: object = None

    def score(rows: pa.RecordBatch, keys: pa.Array, starts: np.ndarray) -> _Part:
        return _score(rows, keys, starts, columns, iou_threshold, score_threshold, reasons, threads, failure_log)

    def finish_pending() -> Iterator[_Part]:
        if pending:
            rows = pa.Table.from_batches(pending).combine_chunks().to_batches()[0]
            pending.clear()
            keys = _comparable(rows.column(columns.image), columns.image, SOURCE)
            yield score(rows, keys, np.array([0, rows.num_rows], dtype=np.int64))

    for record_batch in batches:
        if not record_batch.num_rows:
            continue
        keys = _comparable(record_batch.column(columns.image), columns.image, SOURCE)
        starts = _run_starts(keys)
        if pending and keys[0].as_py() == pending_key:
            if len(starts) == 2:
                pending.append(record_batch)
                continue
            pending.append(record_batch.slice(0, int(starts[1])))
            starts = starts[1:]
        yield from finish_pending()
        last = int(starts[-2])
        if len(starts) > 2:
            first = int(starts[0])
            yield score(record_batch.slice(first, last - first), keys.slice(first, last - first), starts[:-1] - first)
        pending.append(record_batch.slice(last))
        pending_key = keys[last].as_py()
    yield from finish_pending()


def _comparable(keys: pa.Array, name: str, source: str) -> pa.Array:
    """The image keys as plain values that compare by equality; no missing ones."""
    if pa.types.is_dictionary(keys.type):
        keys = keys.dictionary_decode()
    if pa.types.is_string_view(keys.type):
        keys = keys.cast(pa.large_string())
    if keys.null_count:
        raise InputError(f"{source}: column '{name}' has missing values")
    return keys


def _run_starts(keys: pa.Array) -> np.ndarray:
    """Where each run of equal keys starts, and the end (int64)."""
    n = len(keys)
    if pa.types.is_integer(keys.type):
        values = numbers(keys)
        changes = np.flatnonzero(values[1:] != values[:-1]) + 1
    else:
        differ = pc.not_equal(keys.slice(1), keys.slice(0, n - 1))
        changes = np.flatnonzero(differ.to_numpy(zero_copy_only=False)) + 1
    return np.concatenate([[0], changes, [n]]).astype(np.int64)


def _score(rows: pa.RecordBatch, keys: pa.Array, starts: np.ndarray, columns: Columns, iou_threshold: float,
           score_threshold: float, reasons: bool, threads: int | None, failure_log: Reports) -> _Part:
    """The whole images of `rows` (image i is rows starts[i]:starts[i + 1]), read where they lie."""
    def column(name: str) -> pa.Array:
        values = rows.column(name)
        if values.null_count:
            _missing(rows, pc.index(pc.is_null(values), True).as_py(), name, columns.image, SOURCE)
        return values

    unused: set[str] = set()  # score_batch does not tell which columns were rounded

    def float32(name: str, values: pa.Array) -> np.ndarray:
        return narrow(numbers(values), name, unused)

    boxes = tuple(float32(name, column(name)) for name in columns.boxes)
    lists = column(columns.probabilities)
    values, row_offsets = list_rows(lists)
    if values.null_count:
        first = int(np.searchsorted(row_offsets, pc.index(pc.is_null(values), True).as_py(), side="right")) - 1
        _missing(rows, first, columns.probabilities, columns.image, SOURCE)
    _check_widths(row_offsets, starts, keys, columns.probabilities)
    if columns.scale in rows.schema.names:
        scales = numbers(column(columns.scale))
        if scales.dtype == np.uint64 and len(scales) and scales.max() > np.iinfo(np.int64).max:
            raise InputError(f"{SOURCE}: column '{columns.scale}' has values beyond the 64-bit signed range")
    else:
        scales = np.zeros(rows.num_rows, np.int64)  # a detector run at one scale
    probabilities = float32(columns.probabilities, values)
    if columns.derived_uncertainty:
        uncertainty = derive(columns.derived_uncertainty, probabilities, row_offsets)
    else:
        uncertainty = float32(columns.uncertainty, column(columns.uncertainty))
    scales = scales.astype(np.int64, copy=False)

    prob_offsets = row_offsets[starts]
    scored = score_arrays(boxes, probabilities, prob_offsets, uncertainty, scales, starts, iou_threshold,
                          score_threshold, threads=threads, reasons=reasons, reports=failure_log)
    errors: list[str | None] = [None] * (len(starts) - 1)
    for i, kind, message in scored.failures:
        a, b = int(starts[i]), int(starts[i + 1])
        width = (int(prob_offsets[i + 1]) - int(prob_offsets[i])) // max(b - a, 1)
        image = (np.stack([box[a:b] for box in boxes], axis=1),
                 probabilities[int(prob_offsets[i]):int(prob_offsets[i + 1])].reshape(b - a, width),
                 uncertainty[a:b], scales[a:b])
        errors[i] = with_cause(f"{kind}: {message}", *image, score_threshold)
    return _Part(keys.take(pa.array(starts[:-1])), scored.scores, np.diff(starts), errors, scored.objects, scored.largest_object)


def _check_widths(row_offsets: np.ndarray, starts: np.ndarray, keys: pa.Array, name: str) -> None:
    """Every row of an image has as many class probabilities."""
    widths = np.diff(row_offsets)
    if not len(widths) or widths.min() == widths.max():
        return
    counts = np.diff(starts)
    bad = np.flatnonzero(widths != np.repeat(widths[starts[:-1]], counts))
    if len(bad):
        image = int(np.searchsorted(starts, bad[0], side="right")) - 1
        raise InputError(f"{SOURCE}: column '{name}': image {keys[int(starts[image])].as_py()!r} has rows with "
                         "different numbers of class probabilities")


def _table(parts: list[_Part], key_type: pa.DataType, reasons: bool) -> pa.Table:
    """One row per image; an image whose rows are not together is an input error."""
    if pa.types.is_dictionary(key_type):
        key_type = key_type.value_type
    if pa.types.is_string_view(key_type):
        key_type = pa.large_string()
    keys = pa.concat_arrays([part.keys for part in parts]) if parts else pa.array([], key_type)
    _check_together(keys)
    scores = np.concatenate([part.scores for part in parts]) if parts else np.zeros(0, np.float32)
    failed = np.zeros(len(keys), dtype=bool)
    errors = [error for part in parts for error in part.errors]
    failed[[i for i, error in enumerate(errors) if error is not None]] = True
    table = {
        "image": keys,
        "score": arrow(scores, ~failed),
        "detections": arrow(np.concatenate([part.counts for part in parts]) if parts else np.zeros(0, np.int64)),
        "error": pa.array(errors, pa.string()),
    }
    if reasons:
        objects = np.concatenate([part.objects for part in parts]) if parts else np.zeros(0, np.int64)
        largest = np.concatenate([part.largest for part in parts]) if parts else np.zeros(0, np.float32)
        table["objects"] = arrow(objects, ~failed)
        table["largest_object"] = arrow(largest, ~failed & (objects > 0))
    return pa.table(table)


def _check_together(keys: pa.Array) -> None:
    """Each image once: a key met again after other images' rows names an image whose
    rows are not together, and scoring its pieces apart would give a wrong score."""
    if not len(keys) or pc.count_distinct(keys).as_py() == len(keys):
        return
    codes = pc.dictionary_encode(keys).indices.to_numpy()
    seen = np.maximum.accumulate(codes)
    again = int(np.flatnonzero(codes[1:] <= seen[:-1])[0]) + 1
    raise InputError(f"{SOURCE}: the rows of image {keys[again].as_py()!r} are not together: other images' "
                     "rows lie between them (sort the rows by image, keeping their order within each image)")

