"""Picking a batch from a ranking: cases worked out by hand, and the block
algorithm against a plain loop over the ranking."""

import numpy as np
import pyarrow as pa
import pytest

import kiv_rank
from kiv_rank import picking

# Rank order; b and c tie, as do f and g; j failed. Video w has no value.
RANKING = pa.table({
    "rank": list(range(1, 11)),
    "image": list("abcdefghij"),
    "score": pa.array([9, 8, 8, 7, 6, 5, 5, 4, 3, None], pa.float32()),
    "detections": [1] * 10,
    "error": [None] * 9 + ["PanicException: ..."],
    "video": ["u", "u", "v", "u", None, "v", "v", None, "u", "u"],
    "frame": [10, 12, 40, 30, 11, 43, 60, None, 20, 21],
})


@pytest.mark.parametrize("top, per, spacing, exclude, picked, skipped", [
    (3, {}, None, [], "abc", {}),
    (20, {}, None, [], "abcdefghi", {}),  # more than the pool: every scored image, never the failed one
    (4, {"video": 1}, None, [], "aceh", {"--per video": 4}),  # e and h: in no group, so under no limit
    (None, {"video": 2}, None, [], "abcefh", {"--per video": 3}),
    (None, {}, ("frame", 5), [], "acdghi", {"--spacing frame": 3}),  # h has no frame: nothing to keep apart
    # b and f are too close and i is over the limit; b, with one pick of u before it, counts as too close.
    (None, {"video": 2}, ("frame", 5), [], "acdegh", {"--per video": 1, "--spacing frame": 2}),
    (None, {"video": 3}, ("frame", 5), [], "acdeghi", {"--per video": 0, "--spacing frame": 2}),
    (3, {"video": 2}, None, [pa.array(["b", "zz"])], "acd", {"--exclude": 1, "--per video": 0}),
])
@pytest.mark.parametrize("videos", ["plain", "dictionary"])
def test_picks_worked_out_by_hand(top, per, spacing, exclude, picked, skipped, videos):
    table = RANKING
    if videos == "dictionary":  # as Parquet may store them: a value twice in the dictionary, a missing one
        indices = pa.array([0, 2, 1, 2, None, 1, 1, None, 0, 0], pa.int32())
        video = pa.DictionaryArray.from_arrays(indices, pa.array(["u", "v", "u"]))
        table = table.set_column(table.schema.get_field_index("video"), "video", video)
    ranking = kiv_rank.Ranking(table, 10, 0.0)
    batch = ranking.pick(top, per=per, spacing=spacing, exclude=exclude)
    assert "".join(batch.table.column("image").to_pylist()) == picked
    assert batch.skipped == skipped
    assert batch.table.column_names == RANKING.column_names
    assert batch.table.column("rank").to_pylist() == [ord(key) - ord("a") + 1 for key in picked]


@pytest.mark.parametrize("listed", [pa.array([3, 7]), pa.array(["3", "7 ", "x"]), pa.array([3, 7], pa.uint8())])
def test_integer_keys_match_integers_however_listed(listed):
    table = RANKING.set_column(1, "image", pa.array(range(1, 11), pa.int64()))
    batch = kiv_rank.Ranking(table, 10, 0.0).pick(4, exclude=[listed])
    assert batch.table.column("image").to_pylist() == [1, 2, 4, 5]


def test_string_keys_match_integers_listed_by_their_text():
    table = RANKING.set_column(1, "image", pa.array([str(k) for k in range(1, 11)]))
    batch = kiv_rank.Ranking(table, 10, 0.0).pick(3, exclude=[pa.array([2, 30])])
    assert batch.table.column("image").to_pylist() == ["1", "3", "4"]


@pytest.mark.parametrize("call, message", [
    (lambda r: r.top(0), "top must be a positive integer, not 0"),
    (lambda r: r.top(-1), "top must be a positive integer, not -1"),
    (lambda r: r.pick(per={"video": 0}), "per video: at most how many must be a positive integer"),
    (lambda r: r.pick(spacing=("frame", float("nan"))), "the distance must be a positive number"),
    (lambda r: r.pick(per={"camera": 2}), "the ranking has no column 'camera'"),
    (lambda r: r.pick(spacing=("video", 2)), "column 'video' holds string, not numbers"),
])
def test_what_cannot_be_meant_is_refused(call, message):
    with pytest.raises(kiv_rank.InputError, match=message):
        call(kiv_rank.Ranking(RANKING, 10, 0.0))


def test_top_is_the_first_scored_images_only():
    ranking = kiv_rank.Ranking(RANKING, 10, 0.0)
    assert ranking.top(2).column("image").to_pylist() == ["a", "b"]
    assert ranking.top(50).num_rows == 9
    assert ranking.top(None).num_rows == 10


def literal_pick(eligible, limits, spacing, top):
    """The rule as it reads: each image in rank order, unless a constraint forbids it."""
    picks, counts = [], [{} for _ in limits]
    for i in range(len(eligible)):
        if top is not None and len(picks) == top:
            break
        over = any(limit.codes[i] >= 0 and counts[c].get(limit.codes[i], 0) >= limit.most
                   for c, limit in enumerate(limits))
        near = spacing is not None and spacing.groups[i] >= 0 and any(
            spacing.groups[j] == spacing.groups[i] and abs(spacing.values[i] - spacing.values[j]) < spacing.distance
            for j in picks)
        if eligible[i] and not over and not near:
            picks.append(i)
            for c, limit in enumerate(limits):
                counts[c][limit.codes[i]] = counts[c].get(limit.codes[i], 0) + 1
    return picks


@pytest.mark.parametrize("seed", range(6))
def test_blocks_and_rounds_pick_as_the_plain_loop(monkeypatch, seed):
    rng = np.random.default_rng(seed)
    # Small blocks, so that picks cross from block to block and the state is used.
    monkeypatch.setattr(picking, "FIRST_BLOCK", int(rng.choice([3, 16, 64])))
    for _ in range(40):
        n = int(rng.integers(0, 400))
        groups = int(rng.integers(1, 12))
        video = rng.integers(-1, groups, n)
        limits = [picking.Limit(video, int(rng.integers(1, 8)))]
        if rng.random() < 0.3:
            limits.append(picking.Limit(rng.integers(-1, 4, n), int(rng.integers(1, 30))))
        if rng.random() < 0.5:  # frames: integers, ties among them
            values, distance = rng.integers(0, 80, n), int(rng.integers(1, 12))
        else:  # seconds: floats, compared as they are
            values, distance = rng.uniform(0, 8, n), float(rng.uniform(0.05, 1.5))
        spacing = picking.Spacing(values, video if rng.random() < 0.7 else np.zeros(n, np.int64), distance)
        if rng.random() < 0.2:
            limits = []
        eligible = rng.random(n) < 0.9
        top = None if rng.random() < 0.5 else int(rng.integers(1, 60))
        got = picking.pick(eligible, limits, spacing, top)
        expected = literal_pick(eligible, limits, spacing, top)
        assert got.positions.tolist() == expected
        walked = got.walked
        assert walked == (expected[-1] + 1 if top is not None and len(expected) == top else n)
        assert got.excluded + sum(got.limited) + got.spaced + len(expected) == walked
