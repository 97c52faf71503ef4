"""Inputs with less in them: class probabilities without an uncertainty, and
detections without a scale."""

import math

import numpy as np
import pyarrow as pa
import pytest

import kiv_rs
from kiv_rank import InputError, rank_table, score_batch
from kiv_rank.uncertainty import derive
from conftest import make_images, table_of


def formula(method, row):
    """The README's formulas, one Python float at a time."""
    p = [float(v) for v in row]
    total = 0.0
    for v in p:
        total += v
    if not p or any(v != v or v < 0 or v == math.inf for v in p) or not 0 < total < math.inf:
        return math.nan
    classes = len(p)
    if classes == 1:
        return 0.0
    q = [v / total for v in p]
    if method == "entropy":
        terms = 0.0
        for v in q:
            terms += v * math.log(v) if v > 0 else 0.0
        value = -terms / math.log(classes)
    else:
        first, second = sorted(q, reverse=True)[:2]
        value = 1.0 - (first - second) if method == "margin" else (1.0 - first) * classes / (classes - 1)
    return float(np.float32(min(max(value, 0.0), 1.0) + 0.0))


def rows_to_try():
    rng = np.random.default_rng(4)
    rows = [rng.dirichlet(np.ones(c) * a).astype(np.float32) for c in (2, 3, 7, 80) for a in (0.05, 1, 30)
            for _ in range(40)]
    rows += [rng.uniform(0, 1, 5).astype(np.float32) for _ in range(40)]  # sigmoid scores: no distribution
    rows += [np.float32([1]), np.float32([0.5, 0.5]), np.float32([1, 0, 0]), np.float32([0.25] * 4),
             np.float32([0, 0]), np.float32([0.3, np.nan]), np.float32([0.6, -0.1]), np.float32([np.inf, 1]),
             np.float32([]), np.float32([1e-38, 1e-45, 3e-39])]
    return rows


@pytest.mark.parametrize("method", ["entropy", "margin", "least-confidence"])
def test_derived_uncertainty_is_its_formula(method):
    rows = rows_to_try()
    offsets = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    got = derive(method, np.concatenate(rows), offsets)
    expected = np.float32([formula(method, row) for row in rows])
    assert got.dtype == np.float32
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    # The logarithm's last bit may differ between libm and NumPy's own; once in float32 it rarely shows.
    ulps = 1 if method == "entropy" else 0
    bits = lambda a: a[~np.isnan(a)].view(np.int32).astype(np.int64)  # noqa: E731
    assert np.abs(bits(got) - bits(expected)).max() <= ulps
    assert ((got[~np.isnan(got)] >= 0) & (got[~np.isnan(got)] <= 1)).all()


def test_a_pool_without_uncertainty_or_scale_ranks_on_what_it_has():
    images = make_images(seed=21, n_images=10)
    table = table_of(images).drop_columns(["uncertainty", "scale"])
    ranking = rank_table(table, uncertainty="margin", workers=1)
    scorer = kiv_rs.KIV(0.5, 0.05)
    expected = {}
    for key, boxes, probs, _, scales in images:
        offsets = np.arange(len(probs) + 1, dtype=np.int64) * probs.shape[1]
        uncertainty = derive("margin", probs.reshape(-1), offsets)
        expected[key] = scorer.run(boxes.astype(np.float32), probs, uncertainty, np.zeros(len(scales), np.int64))[0]
    got = dict(zip(*(ranking.table.column(c).to_pylist() for c in ("image", "score"))))
    assert got == pytest.approx(expected, rel=0, abs=0)
    batch = score_batch(table, uncertainty="margin", threads=1)
    assert dict(zip(*(batch.column(c).to_pylist() for c in ("image", "score")))) == got


@pytest.mark.parametrize("drop, options, message", [
    ("uncertainty", {}, "no column 'uncertainty'"),
    ("scale", {"columns": __import__("kiv_rank").Columns(scale="level")}, "no column 'level'"),
    (None, {"uncertainty": "variance"}, "uncertainty: expected one of entropy, margin, least-confidence"),
])
def test_what_is_missing_without_a_way_round_it_is_still_an_error(drop, options, message):
    table = table_of(make_images(seed=22, n_images=3))
    if drop:
        table = table.drop_columns([drop])
    with pytest.raises(InputError, match=message):
        rank_table(table, workers=1, **options)


def test_the_uncertainty_column_is_not_read_when_it_is_derived():
    table = table_of(make_images(seed=23, n_images=4))
    broken = table.set_column(6, "uncertainty", pa.array(["not a number"] * table.num_rows))
    derived = rank_table(broken, uncertainty="entropy", workers=1).table
    assert derived.equals(rank_table(table.drop_columns(["uncertainty"]), uncertainty="entropy", workers=1).table)
