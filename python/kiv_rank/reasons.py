"""Why an image scored as it did, from the engine's own grouping and sums:
its objects in the order they were formed, each with its detections, its
score and the scale that gave it, and the detections the score filter dropped."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _native
from .errors import InputError
from .scoring import IOU_THRESHOLD, SCORE_THRESHOLD


@dataclass(frozen=True)
class ObjectReasons:
    """One object of an image."""

    members: tuple[int, ...]  # its detections, as row numbers of the image's arrays, ascending
    score: float  # a float32 value: the largest of the object's per-scale sums
    scale: int  # the scale of that sum; of equal sums, the scale met first in the image's rows


@dataclass(frozen=True)
class ImageReasons:
    """The objects' scores, added left to right in float32 from +0.0, are the score bit for bit."""

    score: float  # a float32 value, as KIV.run returns it
    objects: tuple[ObjectReasons, ...]  # in the order they were formed
    dropped: tuple[int, ...]  # rows below the score threshold, ascending


def explain_image(boxes: Any, probabilities: Any, uncertainty: Any, scales: Any, *,
                  iou_threshold: float = IOU_THRESHOLD, score_threshold: float = SCORE_THRESHOLD) -> ImageReasons:
    """The reasons of one image's score: boxes (N, >=4), probabilities (N, C), uncertainty (N,)
    and scales (N,), numbers rounded to float32 and integers as int64 as kiv-rank reads them.
    An image KIV.run fails on raises the very exception KIV.run raises."""
    from .api import check_thresholds

    check_thresholds(iou_threshold, score_threshold)
    arrays = _image_arrays(boxes, probabilities, uncertainty, scales)
    score, objects, dropped, failure = _native.explain_image(*arrays, iou_threshold, score_threshold)
    if failure is not None:
        import kiv_rs

        kiv_rs.KIV(iou_threshold, score_threshold).run(*arrays)
        raise RuntimeError(f"{failure[0]}: {failure[1]}")  # KIV.run raises first, as the engine is one
    assert score is not None and objects is not None and dropped is not None
    return ImageReasons(score, tuple(ObjectReasons(members, object_score, scale)
                                     for members, object_score, scale in objects), dropped)


def _image_arrays(boxes: Any, probabilities: Any, uncertainty: Any,
                  scales: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    boxes, probabilities, uncertainty, scales = (np.asarray(a) for a in (boxes, probabilities, uncertainty, scales))
    n = len(scales) if scales.ndim == 1 else -1
    if not (boxes.ndim == 2 and boxes.shape[0] == n and boxes.shape[1] >= 4 and probabilities.ndim == 2
            and probabilities.shape[0] == n and uncertainty.shape == (n,)):
        raise InputError(f"arrays of shapes {boxes.shape}, {probabilities.shape}, {uncertainty.shape}, "
                         f"{scales.shape} do not make N detections ((N, >=4), (N, C), (N,), (N,))")
    for name, array in (("boxes", boxes), ("probabilities", probabilities), ("uncertainty", uncertainty)):
        if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
            raise InputError(f"{name} hold {array.dtype}, not numbers")
    if not np.issubdtype(scales.dtype, np.integer):
        raise InputError(f"scales hold {scales.dtype}, not integers")
    if scales.dtype == np.uint64 and n and scales.max() > np.iinfo(np.int64).max:
        raise InputError("scales hold values beyond the 64-bit signed range")
    with np.errstate(over="ignore"):  # beyond float32's range rounds to infinity
        return (boxes.astype(np.float32, copy=False), probabilities.astype(np.float32, copy=False),
                uncertainty.astype(np.float32, copy=False), scales.astype(np.int64, copy=False))
