"""The batch to label, chosen from a ranking: each image in rank order is
picked unless a constraint forbids it (an exclusion, a limit per group, a
minimum spacing within a group), until K are picked.

A pure function of arrays in rank order, with no Python object per image.
The greedy is sequential by nature (each pick changes what may follow), so
it runs over blocks of rank order, each larger than the last: the picks of
earlier blocks settle most of a block at once, and the rest settles in
rounds. A round settles every image whose fate no longer depends on an
undecided one: skipped when earlier picks already forbid it, picked when no
undecided image before it could. The first undecided image always settles,
so the rounds end; on real pools about half of what is left settles in each.
Picks of one block never depend on a later one, so stopping at K is exact.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

# Images of rank order in the first block; each next block is twice the last, up to the largest.
FIRST_BLOCK = 1 << 16
LARGEST_BLOCK = 1 << 19
# Rank positions counted at a time when the skipped images are told apart.
TALLY_CHUNK = 1 << 20
# Above this, integer keys (group and value in one int64) could overflow.
KEY_RANGE = 1 << 62


@dataclass(frozen=True)
class Limit:
    """At most `most` picked images per group; code -1 is no group, and no limit."""

    codes: np.ndarray  # int64, per image in rank order
    most: int


@dataclass(frozen=True)
class Spacing:
    """No two picked images of one group closer than `distance`: |a - b| < distance
    forbids, computed in the values' type. Group -1 (a missing value or group) is
    in no group, and held to no spacing."""

    values: np.ndarray  # int64 or float64, per image in rank order
    groups: np.ndarray  # int64 codes from 0, or -1
    distance: int | float  # an int of at least 1 for int64 values


@dataclass(frozen=True)
class Picks:
    """Picked rank positions, ascending; how many positions were walked (up to
    the K-th pick, or all); of the images walked and not picked, how many each
    constraint skipped, each counted under the first that forbids it."""

    positions: np.ndarray
    walked: int
    excluded: int
    limited: tuple[int, ...]
    spaced: int


def pick(eligible: np.ndarray, limits: Sequence[Limit] = (), spacing: Spacing | None = None,
         top: int | None = None) -> Picks:
    """Greedy in rank order over the images where `eligible` (not excluded)
    holds, until `top` (at least 1) are picked, or all are walked."""
    n = len(eligible)
    if not limits and spacing is None:
        positions = np.flatnonzero(eligible)
    else:
        positions = _greedy(eligible, limits, spacing, top)
    walked = n
    if top is not None and len(positions) >= top:
        positions = positions[:top]
        walked = int(positions[-1]) + 1
    return _tally(positions, walked, eligible, limits)


def _greedy(eligible: np.ndarray, limits: Sequence[Limit], spacing: Spacing | None,
            top: int | None) -> np.ndarray:
    n = len(eligible)
    state = _Picked(limits, spacing)
    found: list[np.ndarray] = []
    start, size, picked = 0, max(FIRST_BLOCK, 4 * (top or 0)), 0
    while start < n and (top is None or picked < top):
        end = min(n, start + size)
        new = state.settle(np.flatnonzero(eligible[start:end]) + start)
        found.append(new)
        picked += len(new)
        start, size = end, min(2 * size, max(size, LARGEST_BLOCK))
    return np.concatenate(found) if found else np.zeros(0, np.int64)


def _tally(positions: np.ndarray, walked: int, eligible: np.ndarray, limits: Sequence[Limit]) -> Picks:
    """Each image walked and not picked, under the first constraint that
    forbids it: its exclusion, a group that had its picks before it, and
    otherwise an earlier pick too close."""
    left = eligible[:walked].copy()
    excluded = walked - int(np.count_nonzero(left))
    left[positions] = False
    limited = [0] * len(limits)
    lasts = [_last_allowed(limit, positions) for limit in limits]
    for start in range(0, walked, TALLY_CHUNK):
        rows = np.arange(start, min(walked, start + TALLY_CHUNK))
        for i, (limit, last) in enumerate(zip(limits, lasts)):
            over = left[rows] & (last[limit.codes[rows]] < rows)
            left[rows] &= ~over
            limited[i] += int(np.count_nonzero(over))
    return Picks(positions, walked, excluded, tuple(limited), int(np.count_nonzero(left)))


def _last_allowed(limit: Limit, positions: np.ndarray) -> np.ndarray:
    """By group, the position of its last pick allowed (beyond: over the limit);
    the largest int64 for a group that is not full, and for code -1."""
    codes = limit.codes[positions]
    grouped = np.flatnonzero(codes >= 0)
    by_group = grouped[_stable_order(codes[grouped])]
    ordered = codes[by_group]
    full = by_group[np.arange(len(ordered)) - np.searchsorted(ordered, ordered) == limit.most - 1]
    last = np.full(int(limit.codes.max(initial=-1)) + 2, np.iinfo(np.int64).max, np.int64)
    last[codes[full]] = positions[full]
    return last


class _Keys:
    """Images ordered by group, then value, and which of them lie closer than
    the distance to a given image of the same group."""

    def order(self, images: np.ndarray) -> np.ndarray:
        """The permutation that puts the images in that order."""
        raise NotImplementedError

    def near(self, ordered: np.ndarray, images: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """For each image, the range [lo, hi) of `ordered` closer to it than the distance."""
        raise NotImplementedError

    def any_near(self, ordered: np.ndarray, images: np.ndarray) -> np.ndarray:
        """For each image, whether any of `ordered` is closer to it than the distance."""
        lo, hi = self.near(ordered, images)
        return hi > lo

    def merged(self, ordered: np.ndarray, images: np.ndarray) -> np.ndarray:
        """`ordered` with the images put in their places."""
        both = np.concatenate([ordered, images])
        return both[self.order(both)]


@dataclass(frozen=True)
class _IntegerKeys(_Keys):
    """Group and value in one int64, the groups' ranges further apart than the
    distance: then each question is a plain search on one sorted array."""

    groups: np.ndarray
    values: np.ndarray
    low: int
    stride: int
    distance: int

    def keys(self, images: np.ndarray) -> np.ndarray:
        return self.groups[images] * self.stride + (self.values[images] - self.low)

    def order(self, images: np.ndarray) -> np.ndarray:
        return _stable_order(self.keys(images))

    def near(self, ordered: np.ndarray, images: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        line, at = self.keys(ordered), self.keys(images)
        reach = self.distance - 1  # integers closer than d are at most d - 1 apart
        return np.searchsorted(line, at - reach, side="left"), np.searchsorted(line, at + reach, side="right")

    def any_near(self, ordered: np.ndarray, images: np.ndarray) -> np.ndarray:
        line, at = self.keys(ordered), self.keys(images)
        reach = self.distance - 1
        nearest = np.searchsorted(line, at - reach, side="left")
        found = nearest < len(line)
        found[found] = line[nearest[found]] <= at[found] + reach
        return found

    def merged(self, ordered: np.ndarray, images: np.ndarray) -> np.ndarray:
        images = images[self.order(images)]
        return np.insert(ordered, np.searchsorted(self.keys(ordered), self.keys(images), side="right"), images)


@dataclass(frozen=True)
class _PairKeys(_Keys):
    """Group and value apart: a binary search within each group's run."""

    groups: np.ndarray
    values: np.ndarray
    distance: int | float

    def order(self, images: np.ndarray) -> np.ndarray:
        by_value = np.argsort(self.values[images], kind="stable")
        return by_value[_stable_order(self.groups[images][by_value])]

    def near(self, ordered: np.ndarray, images: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        line, values = self.values[ordered], self.values[images]
        first, last = self._runs(ordered, images)
        # Each side is a search on the test as it is stated, so rounding cannot move an edge.
        lo = _first_true(first, last, lambda at, which: values[which] - line[at] < self.distance)
        hi = _first_true(first, last, lambda at, which: line[at] - values[which] >= self.distance)
        return lo, hi

    def any_near(self, ordered: np.ndarray, images: np.ndarray) -> np.ndarray:
        line, values = self.values[ordered], self.values[images]
        first, last = self._runs(ordered, images)
        nearest = _first_true(first, last, lambda at, which: values[which] - line[at] < self.distance)
        found = nearest < last
        found[found] = line[nearest[found]] - values[found] < self.distance
        return found

    def merged(self, ordered: np.ndarray, images: np.ndarray) -> np.ndarray:
        images = images[self.order(images)]
        line, values = self.values[ordered], self.values[images]
        first, last = self._runs(ordered, images)
        places = _first_true(first, last, lambda at, which: line[at] > values[which])
        return np.insert(ordered, places, images)

    def _runs(self, ordered: np.ndarray, images: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Where each image's group lies in `ordered`."""
        run, groups = self.groups[ordered], self.groups[images]
        return np.searchsorted(run, groups, side="left"), np.searchsorted(run, groups, side="right")


def _keys(spacing: Spacing) -> _Keys:
    if spacing.values.dtype.kind == "i":
        # Every value counts towards the range, grouped or not: a key is read only for a grouped image.
        low, high = int(spacing.values.min(initial=0)), int(spacing.values.max(initial=0))
        stride = high - low + 2 * int(spacing.distance)
        if (int(spacing.groups.max(initial=0)) + 1) * stride < KEY_RANGE:
            return _IntegerKeys(spacing.groups, spacing.values, low, stride, int(spacing.distance))
    return _PairKeys(spacing.groups, spacing.values, spacing.distance)


class _Picked:
    """What the picks so far forbid: each limit's picks per group, and the
    spaced picks in key order."""

    def __init__(self, limits: Sequence[Limit], spacing: Spacing | None) -> None:
        self.limits = limits
        # One slot more than there are groups: code -1 reads the last, which stays 0.
        self.counts = [np.zeros(int(limit.codes.max(initial=-1)) + 2, np.int64) for limit in limits]
        self.groups = None if spacing is None else spacing.groups
        self.keys = None if spacing is None else _keys(spacing)
        self.spaced = np.zeros(0, np.int64)

    def settle(self, block: np.ndarray) -> np.ndarray:
        """The picks among the block's eligible positions (ascending), added to the state."""
        free = np.ones(len(block), dtype=bool)
        for limit, counts in zip(self.limits, self.counts):
            codes = limit.codes[block]
            free &= (codes < 0) | (counts[codes] < limit.most)
        if self.keys is not None and len(self.spaced):
            asked = np.flatnonzero(free & (self.groups[block] >= 0))
            free[asked[self.keys.any_near(self.spaced, block[asked])]] = False
        live = block[free]
        new = live[_Rounds(live, self.limits, self.counts, self.keys, self.groups).run()]
        for limit, counts in zip(self.limits, self.counts):
            codes = limit.codes[new]
            counts[:-1] += np.bincount(codes[codes >= 0], minlength=len(counts) - 1)
        if self.keys is not None:
            self.spaced = self.keys.merged(self.spaced, new[self.groups[new] >= 0])
        return new


class _Runs:
    """One limit over the images of a round: each image's group (-1: none), the
    picks its group still takes, and the order that lines up each group."""

    def __init__(self, codes: np.ndarray, room: np.ndarray) -> None:
        self.codes, self.room = codes, room
        self.order = _stable_order(codes + 1)
        self._lined()

    def _lined(self) -> None:
        lined = self.codes[self.order]
        new_run = np.concatenate([[True], lined[1:] != lined[:-1]])
        self.starts = np.flatnonzero(new_run)[np.cumsum(new_run) - 1]

    def before(self, mask: np.ndarray) -> np.ndarray:
        """For each image, how many earlier images of its group the mask holds."""
        lined = mask[self.order].astype(np.int64)
        running = np.cumsum(lined) - lined
        counts = np.empty(len(mask), np.int64)
        counts[self.order] = running - running[self.starts]
        return counts

    def keep(self, kept: np.ndarray, renumbered: np.ndarray) -> None:
        self.codes, self.room = self.codes[kept], self.room[kept]
        self.order = renumbered[self.order[kept[self.order]]]
        self._lined()


UNDECIDED, PICKED, SKIPPED = 0, 1, 2


class _Rounds:
    """The live images of a block (no earlier block forbids them), in rank
    order, settled round by round. Skipped images leave the working set once
    they are a good part of it, so that each round costs what is left."""

    def __init__(self, live: np.ndarray, limits: Sequence[Limit], counts: Sequence[np.ndarray],
                 keys: _Keys | None, groups: np.ndarray | None) -> None:
        self.live = live
        self.index = np.arange(len(live))  # the working set, as indices into live
        self.status = np.zeros(len(live), np.int8)
        self.runs = [_Runs(limit.codes[live], limit.most - count[limit.codes[live]])
                     for limit, count in zip(limits, counts)]
        self.spaced: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None
        if keys is not None and groups is not None:
            members = np.flatnonzero(groups[live] >= 0)
            by_key = members[keys.order(live[members])]
            self.spaced = (by_key, *keys.near(live[by_key], live[by_key]))

    def run(self) -> np.ndarray:
        """The indices (into live) of the picks, ascending."""
        while (undecided := self.status == UNDECIDED).any():
            self._round(undecided)
            skipped = np.count_nonzero(self.status == SKIPPED)
            if 8 * skipped >= len(self.status):
                self._keep(self.status != SKIPPED)
        return self.index[self.status == PICKED]

    def _round(self, undecided: np.ndarray) -> None:
        picked = self.status == PICKED
        skip = np.zeros(len(picked), dtype=bool)
        picked_before = [runs.before(picked) for runs in self.runs]
        for runs, before in zip(self.runs, picked_before):
            skip |= (runs.codes >= 0) & (before >= runs.room)
        if self.spaced is not None:
            by_key, lo, hi = self.spaced
            running = np.concatenate([[0], np.cumsum(picked[by_key], dtype=np.int64)])
            skip[by_key[running[hi] > running[lo]]] = True
        skip &= undecided
        # What is skipped now holds nothing back any more.
        open_ = undecided & ~skip
        fits = np.ones(len(picked), dtype=bool)
        for runs, before in zip(self.runs, picked_before):
            fits &= (runs.codes < 0) | (before + runs.before(open_) < runs.room)
        if self.spaced is not None:
            alive = picked[by_key] | open_[by_key]
            earliest = _range_min(np.where(alive, by_key, len(picked)), lo, hi)
            fits[by_key[earliest < by_key]] = False
        self.status[skip] = SKIPPED
        self.status[open_ & fits] = PICKED

    def _keep(self, kept: np.ndarray) -> None:
        renumbered = np.cumsum(kept) - 1
        for runs in self.runs:
            runs.keep(kept, renumbered)
        if self.spaced is not None:
            by_key, lo, hi = self.spaced
            stays = kept[by_key]
            running = np.concatenate([[0], np.cumsum(stays)])
            self.spaced = (renumbered[by_key[stays]], running[lo[stays]], running[hi[stays]])
        self.index, self.status = self.index[kept], self.status[kept]


def _stable_order(values: np.ndarray) -> np.ndarray:
    """np.argsort(values, kind="stable") for values from 0, as a radix sort on
    16 bits at a time: NumPy sorts 16-bit integers by radix, and wider ones
    several times slower."""
    order = np.arange(len(values))
    top = int(values.max(initial=0))
    shift = 0
    while not shift or top >> shift:
        digit = ((values[order] >> shift) & 0xFFFF).astype(np.uint16)
        order = order[np.argsort(digit, kind="stable")]
        shift += 16
    return order


def _range_min(values: np.ndarray, lo: np.ndarray, hi: np.ndarray) -> np.ndarray:
    """min(values[lo:hi]) for each non-empty range, from a sparse table of
    minima over spans of 1, 2, 4, ... up to the widest range."""
    widths = hi - lo
    result = np.empty(len(lo), values.dtype)
    if not len(widths):
        return result
    # The largest span that fits a range covers it from both ends.
    level = np.log2(widths).astype(np.int64)
    table = values
    for k in range(int(level.max()) + 1):
        if k:
            table = np.minimum(table[:-2 ** (k - 1)], table[2 ** (k - 1):])
        at = np.flatnonzero(level == k)
        result[at] = np.minimum(table[lo[at]], table[hi[at] - 2**k])
    return result


def _first_true(lo: np.ndarray, hi: np.ndarray, test: Callable[[np.ndarray, np.ndarray], np.ndarray]) -> np.ndarray:
    """For each range [lo, hi), the first index where test turns true (hi if it
    never does), by a binary search run on every range at once; test(at, which)
    gives the test at indices `at` for the ranges numbered `which`."""
    lo, hi = lo.copy(), hi.copy()
    searching = np.flatnonzero(lo < hi)
    while len(searching):
        mid = (lo[searching] + hi[searching]) >> 1
        true = test(mid, searching)
        hi[searching[true]] = mid[true]
        lo[searching[~true]] = mid[~true] + 1
        searching = searching[lo[searching] < hi[searching]]
    return lo
