"""The Python API: rank a pool of images from files, a table or per-image arrays.

The command line is a thin layer over these functions; the options carry the
same names.
"""

from __future__ import annotations

import os
import time
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa

import kiv_rs

from .columns import Columns
from .errors import InputError
from .handover import score_batches, score_tasks
from .phases import phase
from .origins import Origin
from .ranking import Ranking, rank_outcomes, ranked_order
from .reading import RANKING_COLUMNS, REASON_COLUMNS, Part, Source, TableSource, find_sources, narrow
from .rows import ImageBatch, Rows
from .scoring import BATCH_ROWS, IOU_THRESHOLD, SCORE_THRESHOLD, Outcomes
from .splitting import KeyIndex, plan_tasks
from .surveying import survey_sources
from .tables import as_table
from .workers import InProcess, reports_path, worker_threads

if TYPE_CHECKING:
    from concurrent.futures import Executor

# Jobs out per worker: one running, one waiting so that it never idles.
JOBS_PER_WORKER = 2


@dataclass(frozen=True)
class Scored:
    """What score_sources gives: the images numbered in order of first
    appearance (keys, row counts, first rows and the values kept, as arrays),
    each one's score or failure by that number, the columns rounded to
    float32, and the parts of the input in input order."""

    index: KeyIndex
    outcomes: Outcomes
    rounded: frozenset[str]
    parts: tuple[Part, ...] = ()


def score_sources(sources: Sequence[Source], columns: Columns, executor: Executor, workers: int, *,
                  iou_threshold: float, score_threshold: float, fail_fast: bool = False,
                  progress: bool | None = False, reports: str | None = None, keep: Sequence[str] = ()) -> Scored:
    """Has the executor's `workers` read the sources' image keys (and the
    columns kept), then read and score the input task by task, the
    extension's report of each failing image appended to the file `reports`
    (None: discarded). Any Executor will do: every job is a module-level
    function of plain data, and nothing assumes it runs here."""
    parts, index = survey_sources(sources, columns, executor, workers, progress=progress, keep=keep)
    if not len(index):
        return Scored(index, Outcomes.empty(0), frozenset())
    outcomes, rounded = score_tasks(plan_tasks(parts, index), index, columns, executor, JOBS_PER_WORKER * workers,
                                    iou_threshold=iou_threshold, score_threshold=score_threshold,
                                    fail_fast=fail_fast, progress=progress, reports=reports)
    return Scored(index, outcomes, rounded, tuple(parts))


def ranking_of(scored: Scored, columns: Columns, start: float, iou_threshold: float,
               score_threshold: float) -> Ranking:
    """The ranking of what was scored, with the values kept and where each image
    lies in the input; `start` is when the run began (time.perf_counter)."""
    index = scored.index
    failed = np.zeros(len(index), dtype=bool)
    failed[list(scored.outcomes.failures)] = True
    order = ranked_order(scored.outcomes.scores[:len(index)], failed)
    table = rank_outcomes(index.keys, index.counts, scored.outcomes, kept=index.values, order=order)
    origin = Origin(scored.parts, columns, index.first_rows[order], iou_threshold, score_threshold)
    return Ranking(table, index.rows, time.perf_counter() - start, columns.among(scored.rounded), origin)


def check_keep(keep: Sequence[str], columns: Columns) -> tuple[str, ...]:
    """Columns kept with the ranking, once each; none may take a name the ranking has."""
    kept = tuple(dict.fromkeys(keep))
    for name in kept:
        if name in RANKING_COLUMNS + REASON_COLUMNS:
            raise InputError(f"column '{name}' cannot be kept: the ranking has a column '{name}' of its own")
        if name == columns.image:
            raise InputError(f"column '{name}' is the image key")
    return kept


def in_process(sources: Sequence[Source], columns: Columns, iou_threshold: float,
               score_threshold: float, keep: Sequence[str] = ()) -> Scored:
    """score_sources on the calling thread: for a process that is itself one of many workers."""
    return score_sources(sources, columns, InProcess(), 1, iou_threshold=iou_threshold,
                         score_threshold=score_threshold, keep=keep)


def check_thresholds(iou_threshold: float, score_threshold: float) -> None:
    """Both thresholds are fractions. The extension takes any float, but a NaN
    or one beyond [0, 1] only ever gives a ranking by nothing (every score 0)."""
    try:
        kiv_rs.KIV(iou_threshold, score_threshold)
    except TypeError as error:
        raise InputError(f"thresholds: {error}") from None
    for name, value in (("iou_threshold", iou_threshold), ("score_threshold", score_threshold)):
        if not 0 <= float(value) <= 1:
            raise InputError(f"{name} must be a number from 0 to 1, not {value!r}")


def check_workers(workers: int | None) -> int:
    workers = len(os.sched_getaffinity(0)) if workers is None else workers
    if workers < 1:
        raise InputError(f"workers must be at least 1, not {workers}")
    return workers


def with_uncertainty(columns: Columns, uncertainty: str | None) -> Columns:
    """The columns, the uncertainty derived from the class probabilities when a method is named."""
    return columns if uncertainty is None else replace(columns, derived_uncertainty=uncertainty)


def _rank_sources(sources: Sequence[Source], columns: Columns, iou_threshold: float,
                  score_threshold: float, workers: int | None, fail_fast: bool,
                  progress: bool | None, keep: Sequence[str]) -> Ranking:
    start = time.perf_counter()
    check_thresholds(iou_threshold, score_threshold)
    threads = check_workers(workers)
    keep = check_keep(keep, columns)
    with worker_threads(threads) as pool:
        scored = score_sources(sources, columns, pool, threads, iou_threshold=iou_threshold,
                               score_threshold=score_threshold, fail_fast=fail_fast, progress=progress,
                               reports=reports_path(), keep=keep)
    if not len(scored.index):
        names = ", ".join(source.name for source in sources[:3]) + (", ..." if len(sources) > 3 else "")
        raise InputError(f"{names}: the input holds no detections")
    with phase(f"sorting {len(scored.index):,} images", progress):
        return ranking_of(scored, columns, start, iou_threshold, score_threshold)


def rank_files(paths: str | Path | Iterable[str | Path], *, columns: Columns = Columns(),
               iou_threshold: float = IOU_THRESHOLD, score_threshold: float = SCORE_THRESHOLD,
               workers: int | None = None, fail_fast: bool = False,
               progress: bool | None = False, keep: Sequence[str] = (),
               uncertainty: str | None = None) -> Ranking:
    """Ranks the images of Parquet and JSON Lines files (directories are searched),
    read in sorted path order; a str or Path is one path. `workers` threads
    score (default: one per processor). `keep` names input columns of one value
    per image that the ranking carries (for Ranking.pick's per and spacing);
    `uncertainty` ("entropy", "margin", "least-confidence") derives the
    uncertainty from the class probabilities."""
    return _rank_sources(find_sources(paths), with_uncertainty(columns, uncertainty), iou_threshold,
                         score_threshold, workers, fail_fast, progress, keep)


def rank_table(table: Any, *, columns: Columns = Columns(),
               iou_threshold: float = IOU_THRESHOLD, score_threshold: float = SCORE_THRESHOLD,
               workers: int | None = None, fail_fast: bool = False,
               progress: bool | None = False, keep: Sequence[str] = (),
               uncertainty: str | None = None) -> Ranking:
    """Ranks the images of a table with one row per detection: a pyarrow Table, RecordBatch
    or RecordBatchReader, a pandas or polars DataFrame, a DuckDB relation, or anything with
    the Arrow PyCapsule interface (__arrow_c_stream__ or __arrow_c_array__). `keep` and
    `uncertainty` as rank_files takes them."""
    columns = with_uncertainty(columns, uncertainty)
    return _rank_sources([TableSource(as_table(table, columns, TableSource.name, keep))], columns, iou_threshold,
                         score_threshold, workers, fail_fast, progress, keep)


def rank_images(images: Iterable[tuple[Any, Any, Any, Any, Any]], *,
                iou_threshold: float = IOU_THRESHOLD, score_threshold: float = SCORE_THRESHOLD,
                workers: int | None = None, fail_fast: bool = False,
                progress: bool | None = False) -> Ranking:
    """Ranks images given one by one as (key, boxes (N, >=4), probabilities (N, C),
    uncertainty (N,), scales (N,)), array-likes as KIV.run takes them."""
    start = time.perf_counter()
    check_thresholds(iou_threshold, score_threshold)
    threads = check_workers(workers)
    keys: list[object] = []
    seen: set[object] = set()
    counts: list[int] = []
    rounded: set[str] = set()

    def batches() -> Iterator[ImageBatch]:
        parts: list[Rows] = []
        rows = 0
        for key, *arrays in images:
            if key in seen:
                raise InputError(f"image {key!r} is given twice")
            seen.add(key)
            parts.append(_image_rows(key, arrays, rounded))
            keys.append(key)
            counts.append(len(parts[-1]))
            rows += counts[-1]
            if rows >= BATCH_ROWS:
                yield _packed(len(keys), parts)
                parts, rows = [], 0
        if parts:
            yield _packed(len(keys), parts)

    with worker_threads(threads) as pool:
        outcomes = score_batches(batches(), pool, JOBS_PER_WORKER * threads, iou_threshold=iou_threshold,
                                 score_threshold=score_threshold, fail_fast=fail_fast, progress=progress,
                                 total=getattr(images, "__len__", lambda: None)(), key_of=keys.__getitem__,
                                 reports=reports_path())
    if not keys:
        raise InputError("no images given")
    with phase(f"sorting {len(keys):,} images", progress):
        table = rank_outcomes(keys, np.array(counts, dtype=np.int64), outcomes)
    rounded_in_order = tuple(name for name in ("boxes", "probabilities", "uncertainty") if name in rounded)
    return Ranking(table, int(sum(counts)), time.perf_counter() - start, rounded_in_order)


def _packed(n_keys: int, parts: list[Rows]) -> ImageBatch:
    """The last len(parts) images given, as one batch."""
    ids = np.arange(n_keys - len(parts), n_keys, dtype=np.int64)
    return ImageBatch.pack(ids, [len(p) for p in parts], Rows.concat(parts))


def _image_rows(key: object, arrays: list[Any], rounded: set[str]) -> Rows:
    boxes, probs, uncertainty, scales = (np.asarray(a) for a in arrays)
    n = len(scales) if scales.ndim == 1 else -1
    shapes_fit = (boxes.ndim == 2 and boxes.shape[0] == n and boxes.shape[1] >= 4 and probs.ndim == 2
                  and probs.shape[0] == n and uncertainty.shape == (n,))
    if not shapes_fit:
        raise InputError(f"image {key!r}: arrays of shapes {boxes.shape}, {probs.shape}, "
                         f"{uncertainty.shape}, {scales.shape} do not make N detections "
                         "((N, >=4), (N, C), (N,), (N,))")
    for name, array in (("boxes", boxes), ("probabilities", probs), ("uncertainty", uncertainty)):
        if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
            raise InputError(f"image {key!r}: {name} hold {array.dtype}, not numbers")
    if not np.issubdtype(scales.dtype, np.integer):
        raise InputError(f"image {key!r}: scales hold {scales.dtype}, not integers")
    return Rows(np.ascontiguousarray(narrow(boxes[:, :4], "boxes", rounded)),
                np.ascontiguousarray(narrow(probs, "probabilities", rounded)).reshape(-1),
                np.arange(n + 1, dtype=np.int64) * probs.shape[1],
                narrow(uncertainty, "uncertainty", rounded), scales.astype(np.int64))
