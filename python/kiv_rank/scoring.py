"""Images to outcomes: every image of a batch scored in one native call,
exactly as KIV.run scores it alone.

Imports NumPy and the extension only, so that the command line reads its
defaults without pyarrow.
"""

from __future__ import annotations

import os
import threading
from dataclasses import dataclass, field
from typing import IO, Union

import numpy as np

from . import _native
from .diagnosis import with_cause
from .rows import ImageBatch

# KIV's thresholds when none are given.
IOU_THRESHOLD = 0.5
SCORE_THRESHOLD = 0.05
# Rows of put-together images handed to a worker at a time: large enough that a
# hand-over costs little beside the scoring, small enough that memory stays low.
BATCH_ROWS = 16_384


@dataclass
class BatchOutcome:
    ids: np.ndarray  # int64 (k,)
    scores: np.ndarray  # float32 (k,), NaN where the image failed
    failures: dict[int, str] = field(default_factory=dict)  # image id -> message
    # Why: each image's objects and its largest object score (NaN where it failed or has none).
    objects: np.ndarray | None = None  # int64 (k,)
    largest: np.ndarray | None = None  # float32 (k,)


# Where the extension's report of each failing image goes: nowhere (None), a
# file descriptor, a file named by its path (appended to), or an open text file.
Reports = Union[None, int, str, "os.PathLike[str]", IO[str]]
# Worker threads append to one file.
_appending = threading.Lock()


@dataclass(frozen=True)
class ImageScores:
    """What the batch call gives, image by image in batch order."""

    scores: np.ndarray  # float32 (n,), NaN where the image failed
    failures: list[tuple[int, str, str]]  # (image, exception type name, message), in image order
    objects: np.ndarray | None = None  # int64 (n,): objects per image, 0 where it failed
    largest_object: np.ndarray | None = None  # float32 (n,): NaN where it failed or has none


def score_arrays(boxes: np.ndarray | tuple[np.ndarray, ...], probabilities: np.ndarray, prob_offsets: np.ndarray,
                 uncertainty: np.ndarray, scales: np.ndarray, starts: np.ndarray, iou_threshold: float,
                 score_threshold: float, *, threads: int | None = 1, reasons: bool = False,
                 reports: Reports = None) -> ImageScores:
    """Image i is rows starts[i]:starts[i + 1] (from 0 to the row count) of boxes ((R, C)
    float32, or four (R,) float32 columns), uncertainty (float32) and scales (int64), and
    probabilities[prob_offsets[i]:prob_offsets[i + 1]] (from 0 to their count), rows of one
    width; each is scored as KIV(iou_threshold, score_threshold).run scores it.
    `threads`: None for one per available processor."""
    scores, failures, objects, largest = _native.score_batch(
        boxes, probabilities, prob_offsets, uncertainty, scales, starts, iou_threshold, score_threshold,
        threads=threads, reasons=reasons)
    write_reports([report for *_, report in failures], reports)
    return ImageScores(np.frombuffer(scores, np.float32), [(i, kind, message) for i, kind, message, _ in failures],
                       None if objects is None else np.frombuffer(objects, np.int64),
                       None if largest is None else np.frombuffer(largest, np.float32))


def score_images(batch: ImageBatch, iou_threshold: float, score_threshold: float, *, threads: int | None = 1,
                 reasons: bool = False, reports: Reports = None) -> ImageScores:
    """score_arrays on a batch of whole images."""
    rows, starts = batch.rows, batch.starts
    prob_offsets = rows.prob_offsets[starts]
    first, last = int(prob_offsets[0]), int(prob_offsets[-1])
    return score_arrays(rows.boxes, rows.probabilities[first:last], prob_offsets - first, rows.uncertainty,
                        rows.scales, starts - starts[0], iou_threshold, score_threshold, threads=threads,
                        reasons=reasons, reports=reports)


def write_reports(reports: list[str], to: Reports) -> None:
    """The failure reports, in image order, appended where they are asked for."""
    text = "".join(reports)
    if not text or to is None:
        return
    if isinstance(to, int):
        data = text.encode("utf-8", "replace")
        while data:
            data = data[os.write(to, data):]
    elif isinstance(to, (str, os.PathLike)):
        with _appending, open(to, "a", encoding="utf-8", errors="replace") as file:  # one batch's reports at a time
            file.write(text)
    else:
        to.write(text)
        to.flush()


def score_batch(batch: ImageBatch, iou_threshold: float, score_threshold: float,
                reports: Reports = None) -> BatchOutcome:
    """Scores every image of the batch, with each one's objects and largest
    object score; a failing image gets its message, not a score, and the
    extension's report of it goes to `reports`. The run's workers spread the
    work, so one thread."""
    scored = score_images(batch, iou_threshold, score_threshold, reasons=True, reports=reports)
    failures: dict[int, str] = {}
    for i, kind, message in scored.failures:
        arguments = next(batch.images(i, i + 1).arguments())
        failures[int(batch.ids[i])] = with_cause(f"{kind}: {message}", *arguments, score_threshold)
    return BatchOutcome(batch.ids, scored.scores, failures, scored.objects, scored.largest_object)


@dataclass
class Outcomes:
    """Every image's score, objects and largest object score, by image id;
    failed images keep NaN and a message."""

    scores: np.ndarray
    failures: dict[int, str]
    objects: np.ndarray | None = None  # int64
    largest: np.ndarray | None = None  # float32

    @classmethod
    def empty(cls, n_images: int) -> Outcomes:
        return cls(np.full(n_images, np.nan, dtype=np.float32), {}, np.zeros(n_images, np.int64),
                   np.full(n_images, np.nan, dtype=np.float32))

    def add(self, outcome: BatchOutcome) -> None:
        if len(self.scores) <= int(outcome.ids.max(initial=-1)):
            size = max(2 * len(self.scores), int(outcome.ids.max()) + 1)
            self.scores = _grown(self.scores, size, np.nan)
            self.objects = None if self.objects is None else _grown(self.objects, size, 0)
            self.largest = None if self.largest is None else _grown(self.largest, size, np.nan)
        self.scores[outcome.ids] = outcome.scores
        if self.objects is not None and outcome.objects is not None:
            self.objects[outcome.ids] = outcome.objects
        if self.largest is not None and outcome.largest is not None:
            self.largest[outcome.ids] = outcome.largest
        self.failures.update(outcome.failures)


def _grown(values: np.ndarray, size: int, fill: float) -> np.ndarray:
    grown = np.full(size, fill, values.dtype)
    grown[:len(values)] = values
    return grown
