"""Outcomes to the ranking: most uncertain first, ties in order of first
appearance, failed images last; and from the ranking, the batch to label."""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .errors import InputError
from .reading import RANKING_COLUMNS, REASON_COLUMNS, arrow, flags, numbers
from .scoring import Outcomes

if TYPE_CHECKING:
    from .origins import Origin


@dataclass(frozen=True)
class Picked:
    """The batch: the ranking's rows picked, in rank order (their ranks those
    of the whole ranking), where they lie in it, and how many rows were walked
    to find them and why each one walked past was skipped."""

    table: pa.Table
    positions: np.ndarray  # int64, rows of the ranking
    walked: int
    skipped: dict[str, int]  # constraint -> images it skipped, in the order they are checked

    def summary(self) -> str:
        line = f"{len(self.positions):,} picked"
        reasons = [f"{count:,} by {constraint}" for constraint, count in self.skipped.items()]
        if reasons:
            line += f" (of the first {self.walked:,}; skipped {', '.join(reasons)})"
        return line


@dataclass(frozen=True)
class Ranking:
    """The ranking table (rank, image, score, detections, error, the reasons
    objects and largest_object, then the columns kept) and what the run met."""

    table: pa.Table
    detections: int
    seconds: float
    rounded: tuple[str, ...] = ()  # columns whose values changed when narrowed to float32
    # Where each image's detections lie in the input, to draw them in a report.
    origin: Origin | None = field(default=None, repr=False, compare=False)

    @property
    def scored(self) -> int:
        return self.table.column("error").null_count

    @property
    def failed(self) -> int:
        return self.table.num_rows - self.scored

    def top(self, k: int | None) -> pa.Table:
        """The first k scored images: the next batch to label (every row, failed ones last, when k is None)."""
        if k is None:
            return self.table
        return self.pick(k).table

    def failures(self) -> pa.Table:
        """The failed images: image, detections, error."""
        return self.table.slice(self.scored).select(["image", "detections", "error"])

    def pick(self, top: int | None = None, *, per: Mapping[str, int] | Sequence[tuple[str, int]] = (),
             spacing: tuple[str, float] | None = None, exclude: Iterable[str | Path | pa.Array] = ()) -> Picked:
        """The batch to label: each scored image in rank order unless a
        constraint forbids it, until `top` are picked (all, without it).
          per={"video": 20}: at most 20 per distinct value of the column
            (several apply together; an image without a value is in no group);
          spacing=("frame", 30): no two picked closer than 30 in the column,
            within each group of the first `per` column, or over the whole pool;
          exclude: keys never to pick, as pyarrow Arrays or in files (paths or
            URIs: a ranking or batch in any output format, Parquet, CSV or JSON
            Lines with an image column, or text with a key a line).
        The columns named must have been kept when ranking (keep=[...])."""
        from .excluding import matching, read_keys
        from .picking import Limit, Spacing, pick

        if top is not None and (not isinstance(top, int | np.integer) or top < 1):
            raise InputError(f"top must be a positive integer, not {top!r}")
        limits = list(per.items()) if isinstance(per, Mapping) else list(per)
        n = self.scored
        image_column = self.origin.columns.image if self.origin is not None else "image"
        excluded = [keys if isinstance(keys, pa.Array) else read_keys(keys, image_column) for keys in exclude]
        eligible = ~matching(self.table.column("image").slice(0, n), excluded)
        codes = []
        for name, most in limits:
            if not isinstance(most, int | np.integer) or most < 1:
                raise InputError(f"per {name}: at most how many must be a positive integer, not {most!r}")
            codes.append(group_codes(self._kept(name, "per").slice(0, n)))
        spaced = None
        if spacing is not None:
            name, distance = spacing
            values, present, distance = spacing_values(self._kept(name, "spacing").slice(0, n), name, distance)
            groups = codes[0].copy() if codes else np.zeros(n, np.int64)
            groups[~present] = -1
            spaced = Spacing(values, groups, distance)
        picks = pick(eligible, [Limit(c, int(most)) for c, (_, most) in zip(codes, limits)], spaced, top)
        skipped = {"--exclude": picks.excluded} if excluded else {}
        skipped.update({f"--per {name}": count for (name, _), count in zip(limits, picks.limited)})
        if spacing is not None:
            skipped[f"--spacing {spacing[0]}"] = picks.spaced
        return Picked(self.table.take(arrow(picks.positions)), picks.positions, picks.walked, skipped)

    def _kept(self, name: str, option: str) -> pa.ChunkedArray:
        if name not in kept_columns(self.table):
            raise InputError(f"{option} {name}: the ranking has no column '{name}' (keep it when ranking: "
                             f"keep=[{name!r}])")
        return self.table.column(name)

    def summary(self, picked: Picked | None = None) -> str:
        where = "never picked; --failures lists them" if picked is not None else "the output's last rows"
        failed = f"{self.failed:,} failed" + (f" ({where})" if self.failed else "")
        line = f"{self.scored:,} images scored, {failed}, {self.detections:,} detections, {self.seconds:.1f} s"
        if picked is not None:
            line += f"; {picked.summary()}"
        if self.rounded:
            line += f"; rounded to float32 (nearest): {', '.join(self.rounded)}"
        return line


def kept_columns(table: pa.Table) -> list[str]:
    """The columns a ranking carries from its input, after its own and the reasons."""
    return [name for name in table.column_names if name not in RANKING_COLUMNS + REASON_COLUMNS]


def group_codes(values: pa.ChunkedArray) -> np.ndarray:
    """A number from 0 per distinct value, -1 for a missing one (NaN too)."""
    values = values.combine_chunks() if values.num_chunks != 1 else values.chunk(0)
    if pa.types.is_dictionary(values.type):
        # The dictionary numbered (it may repeat a value), the images by it: no text hashed per image.
        numbered = np.append(_codes(values.dictionary), -1)
        indices = values.indices.cast(pa.int64())
        return numbered[numbers(pc.fill_null(indices, -1)) if values.null_count else numbers(indices)]
    return _codes(values)


def _codes(values: pa.Array) -> np.ndarray:
    if pa.types.is_floating(values.type):
        values = pc.if_else(pc.is_nan(values), pa.scalar(None, values.type), values)
    indices = pc.dictionary_encode(values).indices.cast(pa.int64())
    return numbers(pc.fill_null(indices, -1)) if indices.null_count else numbers(indices)


# Units per second of a timestamp or duration, and per day of a date: the spacing is given in those.
_PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
_PER_DAY = {pa.date32(): 1, pa.date64(): 86_400_000}
# Integers further apart than this could overflow in a difference.
_INTEGER_RANGE = 1 << 62


def spacing_values(values: pa.ChunkedArray, name: str, distance: float) -> tuple[np.ndarray, np.ndarray, int | float]:
    """The spacing column as int64 or float64, where a value is present, and
    the distance in the same terms: numbers as they are (an integer column
    takes the distance rounded up, which is the same test), timestamps and
    durations in seconds, dates in days."""
    if not (isinstance(distance, int | float) and np.isfinite(distance) and distance > 0):
        raise InputError(f"spacing {name}: the distance must be a positive number, not {distance!r}")
    values = values.combine_chunks() if values.num_chunks != 1 else values.chunk(0)
    if pa.types.is_dictionary(values.type):
        values = values.dictionary_decode()
    kind = values.type
    scale = 1
    if pa.types.is_timestamp(kind) or pa.types.is_duration(kind):
        scale = _PER_SECOND[kind.unit]
    elif kind in _PER_DAY:
        scale = _PER_DAY[kind]
    elif not (pa.types.is_integer(kind) or pa.types.is_floating(kind)):
        raise InputError(f"spacing {name}: column '{name}' holds {kind}, not numbers, timestamps or dates")
    present = flags(pc.is_valid(values)) if values.null_count else np.ones(len(values), dtype=bool)
    if pa.types.is_floating(kind):
        floats = numbers(pc.fill_null(values.cast(pa.float64()), np.nan))
        present &= ~np.isnan(floats)
        return np.where(present, floats, 0.0), present, float(distance)
    if pa.types.is_unsigned_integer(kind) and (pc.max(values).as_py() or 0) > np.iinfo(np.int64).max:
        raise InputError(f"spacing {name}: column '{name}' has values beyond the 64-bit signed range")
    if not pa.types.is_integer(kind):
        values = values.view(pa.int64()) if kind.bit_width == 64 else values.view(pa.int32())
    values = values.cast(pa.int64())
    # A missing value takes the smallest, so that it widens no range.
    integers = numbers(pc.fill_null(values, pc.min(values).as_py() or 0) if values.null_count else values)
    low, high = (int(integers.min()), int(integers.max())) if len(integers) else (0, 0)
    if high - low >= _INTEGER_RANGE:
        raise InputError(f"spacing {name}: column '{name}' spans more than 2**62")
    return integers, present, min(int(np.ceil(distance * scale)), _INTEGER_RANGE)


def ranked_order(scores: np.ndarray, failed: np.ndarray, appearance: np.ndarray | None = None) -> np.ndarray:
    """Images numbered 0..n-1, most uncertain first; ties broken by `appearance`
    (default: that numbering), NaN scores after every number, failures last."""
    # -score is exact.
    if appearance is None:
        # Ties stay in numbering order: a stable sort, then failures moved last, costs half a lexsort.
        by_score = np.argsort(-scores, kind="stable")
        return np.concatenate([by_score[~failed[by_score]], by_score[failed[by_score]]])
    return np.lexsort((appearance, -scores, failed))


def rank_outcomes(keys: Sequence[object] | pa.Array, counts: np.ndarray, outcomes: Outcomes,
                  appearance: np.ndarray | None = None, kept: Mapping[str, pa.Array] | None = None,
                  order: np.ndarray | None = None) -> pa.Table:
    """The ranking table of images numbered 0..n-1 in `keys` order, with the
    columns kept (image by image in that order) after the ranking's own."""
    n = len(counts)
    scores = outcomes.scores[:n]
    failed = np.zeros(n, dtype=bool)
    failed[list(outcomes.failures)] = True
    if order is None:
        order = ranked_order(scores, failed, appearance)
    messages = [outcomes.failures[int(i)] for i in order[failed[order]]]
    errors = pa.array(messages, pa.string()) if messages else pa.nulls(0, pa.string())
    taken = arrow(order)
    scored = ~failed[order]
    columns = {
        "rank": arrow(np.arange(1, n + 1, dtype=np.int64)),
        # The system allocator gives the memory back once the table is written; mimalloc would keep it.
        "image": pc.take(keys if isinstance(keys, pa.Array) else pa.array(keys), taken,
                         memory_pool=pa.system_memory_pool()),
        "score": arrow(scores[order].astype(np.float32), valid=~failed[order]),
        "detections": arrow(counts[order].astype(np.int64)),
        "error": pa.concat_arrays([pa.nulls(n - len(errors), pa.string()), errors]),
    }
    if outcomes.objects is not None and outcomes.largest is not None:
        # Nothing for a failed image, and no largest object where there is none.
        objects = outcomes.objects[:n][order]
        columns["objects"] = arrow(objects, valid=scored)
        columns["largest_object"] = arrow(outcomes.largest[:n][order], valid=scored & (objects > 0))
    for name, values in (kept or {}).items():
        columns[name] = pc.take(values, taken, memory_pool=pa.system_memory_pool())
    return pa.table(columns)
