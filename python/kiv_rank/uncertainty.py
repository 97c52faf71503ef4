"""A detection's uncertainty derived from its class probabilities, for
detector output that holds only those.

Each row's probabilities p_1..p_C (float32) are taken to float64 and made a
distribution, q_i = p_i / s with s = p_1 + ... + p_C; the result lies in
[0, 1] and is rounded once to float32:

  entropy           -(q_1 ln q_1 + ... + q_C ln q_C) / ln C   (0 ln 0 = 0)
  margin            1 - (q_(1) - q_(2))                        (q_(2) = 0 when C = 1)
  least-confidence  (1 - q_(1)) * C / (C - 1)

where q_(1) >= q_(2) are the two largest. Sums run left to right over the
classes, and each result is clipped to [0, 1] (-0 made 0) before the
rounding, against the last bit of a logarithm. One class is certain: 0 for each. A row that is
no distribution (no classes, a NaN, a negative or infinite value, a zero
sum) gets NaN, which scores as the extension treats a NaN uncertainty.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

METHODS = ("entropy", "margin", "least-confidence")


def derive(method: str, probabilities: np.ndarray, offsets: np.ndarray) -> np.ndarray:
    """One float32 value per row; row r's probabilities are probabilities[offsets[r]:offsets[r + 1]]."""
    formula = FORMULAS[method]
    widths = np.diff(offsets)
    result = np.empty(len(widths), np.float32)
    for width in np.unique(widths).tolist():
        rows = np.flatnonzero(widths == width)
        # Rows of one width side by side, one column per class.
        table = probabilities[offsets[rows, None] + np.arange(width)].astype(np.float64)
        result[rows] = _finished(formula(table), table)
    return result


def _finished(values: np.ndarray, table: np.ndarray) -> np.ndarray:
    total = _left_to_right(table)
    usable = (table.shape[1] > 0) & np.isfinite(total) & (total > 0) & ~(table < 0).any(axis=1)
    values = np.clip(values, 0.0, 1.0) + 0.0  # and -0 (a certain row's entropy) is 0
    return np.where(usable, values, np.nan).astype(np.float32)


def _left_to_right(table: np.ndarray) -> np.ndarray:
    """Each row's sum, class by class in order: NumPy's own sums pair terms up."""
    total = np.zeros(len(table))
    for column in table.T:
        total = total + column
    return total


def _distribution(table: np.ndarray) -> np.ndarray:
    with np.errstate(invalid="ignore", divide="ignore"):
        return table / _left_to_right(table)[:, None]


def _entropy(table: np.ndarray) -> np.ndarray:
    classes = table.shape[1]
    if classes < 2:
        return np.zeros(len(table))
    q = _distribution(table)
    with np.errstate(invalid="ignore", divide="ignore"):
        terms = np.where(q > 0, q * np.log(np.where(q > 0, q, 1.0)), 0.0)
    return -_left_to_right(terms) / np.log(classes)


def _largest_two(table: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    q = _distribution(table)
    if q.shape[1] < 2:
        first = q[:, 0] if q.shape[1] else np.full(len(q), np.nan)
        return first, np.zeros(len(q))
    # NaN sorts last: a row holding one gets NaN back from the check in _finished.
    ordered = -np.sort(-q, axis=1)
    return ordered[:, 0], ordered[:, 1]


def _margin(table: np.ndarray) -> np.ndarray:
    first, second = _largest_two(table)
    return 1.0 - (first - second)


def _least_confidence(table: np.ndarray) -> np.ndarray:
    classes = table.shape[1]
    if classes < 2:
        return np.zeros(len(table))
    first, _ = _largest_two(table)
    return (1.0 - first) * classes / (classes - 1)


FORMULAS: dict[str, Callable[[np.ndarray], np.ndarray]] = {
    "entropy": _entropy, "margin": _margin, "least-confidence": _least_confidence,
}
