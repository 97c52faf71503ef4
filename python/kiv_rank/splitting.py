"""Rows to images, in row order, whatever the order of the images.

A first pass (see surveying) reads only the image keys, part by part in the
workers; here its findings are merged into one numbering of the images, in
order of first appearance, with each one's rows in every part of the input.
Consecutive parts then make tasks, and a task knows which of its images lie
wholly inside it. The worker that reads a task groups its rows by image and
scores those; the rows of an image that lies in several tasks go to a
partition (see partitions), where the image is put together once every task
is in. With contiguous images that is an image at either end of a task.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .errors import InputError
from .reading import PART_ROWS, Batch, Part, arrow, numbers
from .rows import ImageBatch, Rows


def encode_keys(chunks: Sequence[pa.Array], distinct: int | None = None) -> tuple[pa.Array, np.ndarray]:
    """The distinct keys in order of first appearance (int64 or string, never a
    dictionary), and each row's position among them. Told that there are
    `distinct` keys, a dictionary's values need not be compared: if its indices
    in use are as many, no two of them can stand for the same key."""
    if len(chunks) == 1 and not pa.types.is_dictionary(chunks[0].type):
        return _encode(chunks[0])
    pieces = [_encode(chunk) for chunk in chunks]
    if len(pieces) == 1 and len(pieces[0][0]) == distinct:
        return pieces[0]
    if not pieces:
        return pa.array([], pa.string()), np.zeros(0, np.int64)
    # Equal values may come from different dictionaries, or twice from one.
    distinct, mapping = _encode(concat_keys([values for values, _ in pieces]))
    shifts = np.cumsum([0] + [len(values) for values, _ in pieces[:-1]])
    return distinct, np.concatenate([mapping[codes + shift] for (_, codes), shift in zip(pieces, shifts)])


def _encode(keys: pa.Array) -> tuple[pa.Array, np.ndarray]:
    if pa.types.is_dictionary(keys.type):
        # Only the indices are hashed; the dictionary may hold unused or repeated values.
        encoded = pc.dictionary_encode(keys.indices)
        return plain_keys(keys.dictionary.take(encoded.dictionary)), numbers(encoded.indices).astype(np.int64)
    encoded = pc.dictionary_encode(plain_keys(keys))
    return encoded.dictionary, numbers(encoded.indices).astype(np.int64)


def plain_keys(keys: pa.Array) -> pa.Array:
    """Keys of one type whatever the file stored: int64 (uint64 beyond its
    range) or string."""
    if pa.types.is_integer(keys.type):
        try:
            return keys.cast(pa.int64())
        except pa.ArrowInvalid:
            return keys.cast(pa.uint64())
    return keys if pa.types.is_string(keys.type) else keys.cast(pa.string())


def same_type(arrays: Sequence[pa.Array]) -> list[pa.Array]:
    """Plain keys of one kind as one type: int64 beside uint64 becomes uint64."""
    if len({array.type for array in arrays}) <= 1:
        return list(arrays)
    try:
        return [array.cast(pa.uint64()) for array in arrays]
    except pa.ArrowInvalid:
        raise InputError("image keys mix negative integers with integers beyond the 64-bit signed range") from None


def concat_keys(arrays: Sequence[pa.Array]) -> pa.Array:
    arrays = same_type(arrays)
    try:
        return pa.concat_arrays(arrays)
    except (pa.ArrowInvalid, pa.ArrowCapacityError):  # more than 2 GiB of strings
        return pa.concat_arrays([array.cast(pa.large_string()) for array in arrays])


def _encode_parts(arrays: Sequence[pa.Array]) -> tuple[pa.Array, np.ndarray]:
    """encode_keys for plain keys, without joining them first, positions as
    int32. From the system allocator, which gives the memory back once freed:
    mimalloc, Arrow's default, kept about 80 MiB of a million images' worth."""
    pool = pa.system_memory_pool()
    arrays = same_type(arrays)
    try:
        encoded = pc.dictionary_encode(pa.chunked_array(arrays), memory_pool=pool).chunks
    except (pa.ArrowInvalid, pa.ArrowCapacityError):  # more than 2 GiB of strings
        encoded = pc.dictionary_encode(pa.chunked_array([a.cast(pa.large_string()) for a in arrays]),
                                       memory_pool=pool).chunks
    keys = encoded[-1].dictionary
    # Every chunk refers to the one final dictionary.
    assert all(len(chunk.dictionary) == len(keys) for chunk in encoded)
    return keys, np.concatenate([numbers(chunk.indices) for chunk in encoded])


# Entries of the merge counted at a time, at least.
_COUNTED_AT_ONCE = 1 << 20


def _first_places(codes: np.ndarray) -> np.ndarray:
    """Where each code is met first, codes counting up from 0 in order of first
    appearance: a code above every earlier one is met for the first time."""
    if not len(codes):
        return np.zeros(0, np.int64)
    seen = np.maximum.accumulate(codes)
    return np.flatnonzero(np.concatenate([[True], codes[1:] > seen[:-1]]))


@dataclass(frozen=True)
class PartKeys:
    """What the first pass learns of one part: its distinct keys in order of
    first appearance there, each one's rows and first row in the part, and
    its value in each column kept with the ranking."""

    source: str
    keys: pa.Array
    # int32: a part holds fewer rows than that. In a shuffled pool there are
    # about as many (part, image) pairs as rows, and the main process holds them all.
    counts: np.ndarray
    firsts: np.ndarray
    values: tuple[pa.Array, ...] = ()

    @classmethod
    def of(cls, source: str, chunks: Sequence[pa.Array],
           kept: Sequence[tuple[str, Sequence[pa.Array]]] = ()) -> PartKeys:
        keys, codes = encode_keys(chunks)
        firsts = _first_places(codes)
        values = tuple(one_per_image(name, pa.concat_arrays([_plain(chunk) for chunk in column]), codes, firsts,
                                     lambda image: keys[image].as_py(), lambda row: source)
                       for name, column in kept)
        return cls(source, keys, np.bincount(codes, minlength=len(keys)).astype(np.int32),
                   firsts.astype(np.int32), values)

    @property
    def rows(self) -> int:
        return int(self.counts.sum())


def _plain(values: pa.Array) -> pa.Array:
    return values.dictionary_decode() if pa.types.is_dictionary(values.type) else values


def one_per_image(name: str, values: pa.Array, codes: np.ndarray, firsts: np.ndarray,
                  key_of: Callable[[int], object], source_of: Callable[[int], str]) -> pa.Array:
    """Each image's value in a column that holds one per image: its first
    row's, once every other row is found to agree (missing agrees with
    missing, NaN with NaN)."""
    first = values.take(arrow(firsts))
    expected = first.take(arrow(codes))
    same = pc.or_kleene(pc.and_(pc.is_null(values), pc.is_null(expected)), pc.equal(values, expected))
    if pa.types.is_floating(values.type):
        same = pc.or_kleene(same, pc.and_(pc.is_nan(values), pc.is_nan(expected)))
    row = pc.index(pc.fill_null(same, False), False).as_py()
    if row >= 0:
        raise InputError(f"{source_of(row)}: column '{name}': image {key_of(int(codes[row]))!r} has rows with "
                         f"different values: {expected[row].as_py()!r} and {values[row].as_py()!r}")
    return first


def _one_type(name: str, parts: Sequence[PartKeys], column: int) -> pa.Array:
    """A kept column's values from every part as one array, of the type that
    holds them all (int32 beside int64 is int64, and so on)."""
    arrays = [part.values[column] for part in parts]
    try:
        kind = pa.unify_schemas([pa.schema([pa.field(name, array.type)]) for array in arrays],
                                promote_options="permissive").field(name).type
        return pa.concat_arrays([array.cast(kind) for array in arrays])
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
        odd = next(i for i, array in enumerate(arrays) if array.type != arrays[0].type)
        raise InputError(f"{parts[odd].source}: column '{name}' holds {arrays[odd].type} here but "
                         f"{arrays[0].type} in {parts[0].source}") from None


def _compact(values: pa.Array) -> pa.Array:
    """Text as a dictionary: a video's name once, not once per image."""
    if pa.types.is_string(values.type) or pa.types.is_large_string(values.type) or pa.types.is_binary(values.type):
        return pc.dictionary_encode(values)
    return values


@dataclass
class KeyIndex:
    """The images of an input, numbered in order of first appearance; arrays only."""

    keys: pa.Array  # int64 or string, image by image
    counts: np.ndarray  # int64, rows of each image
    first_rows: np.ndarray  # int64, each image's first row in the input
    # Per part of the first pass: the ids met (int32), in order of first
    # appearance there, and their row counts (int32); the plan takes them over.
    parts: list[tuple[np.ndarray, np.ndarray]]
    rows: int
    values: dict[str, pa.Array] = field(default_factory=dict)  # kept columns, image by image

    def __len__(self) -> int:
        return len(self.keys)

    def key(self, image: int) -> object:
        return self.keys[image].as_py()

    @classmethod
    def merge(cls, surveyed: Sequence[PartKeys], kept: Sequence[str] = ()) -> KeyIndex:
        """One numbering from the parts' keys, in input order."""
        if not surveyed:
            return cls(pa.array([], pa.string()), *(np.zeros(0, np.int64),) * 2, [], 0,
                       {name: pa.nulls(0) for name in kept})
        kinds = [pa.types.is_integer(part.keys.type) for part in surveyed]
        odd = next((i for i, kind in enumerate(kinds) if kind != kinds[0]), None)
        if odd is not None:
            here, there = ("integer", "string") if kinds[odd] else ("string", "integer")
            raise InputError(f"{surveyed[odd].source}: image keys are {here}s here but {there}s in "
                             f"{surveyed[0].source}")
        keys, ids = _encode_parts([part.keys for part in surveyed])
        ends = np.cumsum([len(part.keys) for part in surveyed])
        met = np.concatenate([part.counts for part in surveyed])
        counts = np.zeros(len(keys), np.int64)
        # bincount weighs in float64: a copy of met, which can be several times the images.
        step = max(_COUNTED_AT_ONCE, len(keys))
        for start in range(0, len(ids), step):
            counts += np.bincount(ids[start:start + step], weights=met[start:start + step],
                                  minlength=len(keys)).astype(np.int64)
        part_rows = np.array([part.rows for part in surveyed], dtype=np.int64)
        # Where each image is first met, and its first row there.
        entries = _first_places(ids)
        held_by = np.searchsorted(ends, entries, side="right")
        firsts = np.concatenate([part.firsts for part in surveyed])[entries]
        first_rows = (np.cumsum(part_rows) - part_rows)[held_by] + firsts
        # An image that lies in several parts has a value from each, which must agree.
        values = {name: _compact(one_per_image(
            name, _one_type(name, surveyed, column), ids, entries, lambda image: keys[image].as_py(),
            lambda row: surveyed[int(np.searchsorted(ends, row, side="right"))].source))
                  for column, name in enumerate(kept)}
        return cls(keys, counts, first_rows, list(zip(np.split(ids, ends[:-1]), np.split(met, ends[:-1]))),
                   int(part_rows.sum()), values)


@dataclass(frozen=True)
class Task:
    """Consecutive parts for one worker: the ids of their images in order of
    first appearance among them, and which of those lie wholly inside."""

    parts: tuple[Part, ...]
    ids: np.ndarray  # int64
    whole: np.ndarray  # bool


def plan_tasks(parts: Sequence[Part], index: KeyIndex) -> list[Task]:
    """Consecutive parts of the first pass grouped into tasks of about PART_ROWS
    rows; the index's per-part ids are given up to them."""
    tasks: list[Task] = []
    start = rows = 0
    for end, part in enumerate(parts, start=1):
        rows += part.rows
        if rows >= PART_ROWS or end == len(parts):
            met = index.parts[start:end]
            if len(met) == 1:  # a part's ids are distinct already
                ids, inside = met[0][0].astype(np.int64), met[0][1]
            else:
                distinct, first, where = np.unique(np.concatenate([ids for ids, _ in met]), return_index=True,
                                                   return_inverse=True)
                order = np.argsort(first)
                ids = distinct[order].astype(np.int64)
                inside = np.bincount(where, weights=np.concatenate([counts for _, counts in met]))[order]
            tasks.append(Task(tuple(parts[start:end]), ids, inside == index.counts[ids]))
            start, rows = end, 0
    index.parts.clear()  # as many entries as rows in a shuffled pool: the tasks hold what is needed
    return tasks


@dataclass(frozen=True)
class Crossing:
    """A task's rows of images that lie in other tasks too, in input order."""

    ids: np.ndarray  # int64: each row's image
    positions: np.ndarray  # int64: each row's place in the task
    rows: Rows


def split_task(batches: Sequence[tuple[str, Batch]], task: Task, prob_column: str) -> tuple[ImageBatch, Crossing]:
    """A task's rows as its whole images, each in row order, and the rows of the others."""
    distinct, codes = encode_keys([batch.keys for _, batch in batches], len(task.ids))
    if len(distinct) != len(task.ids) or len(codes) != sum(part.rows for part in task.parts):
        raise InputError(f"{task.parts[0].source}: the input changed while it was read")
    rows = Rows.concat([batch.rows for _, batch in batches])
    inside = task.whole[codes]
    crossing = np.flatnonzero(~inside)
    if len(crossing):
        outside = Crossing(task.ids[codes[crossing]], crossing, rows.take(crossing))
        kept = np.flatnonzero(inside)
        codes, rows = codes[kept], rows.take(kept)
    else:
        outside = Crossing(np.zeros(0, np.int64), crossing, rows.take(crossing))
        kept = None
    counts = np.bincount(codes, minlength=len(distinct))[task.whole]
    # Contiguous images, the usual order, need no gathering.
    order = None if np.all(codes[1:] >= codes[:-1]) else np.argsort(codes, kind="stable")
    images = ImageBatch.pack(task.ids[task.whole], counts, rows if order is None else rows.take(order))
    widths = images.rows.widths()
    if len(widths) and widths.min() != widths.max():
        bad = np.flatnonzero(widths != np.repeat(widths[images.starts[:-1]], counts))
        if len(bad):
            image = int(np.searchsorted(images.starts, bad[0], side="right")) - 1
            read = int(bad[0]) if order is None else int(order[bad[0]])
            read = read if kept is None else int(kept[read])
            raise ragged(prob_column, distinct[int(np.flatnonzero(task.whole)[image])].as_py(),
                         task_source([(source, len(batch.rows)) for source, batch in batches], read))
    return images, outside


def task_source(parts: Sequence[tuple[str, int]], row: int) -> str:
    """The source of a task's row, given the (source, rows) of the task's pieces in order."""
    ends = np.cumsum([rows for _, rows in parts])
    return parts[int(np.searchsorted(ends, row, side="right"))][0]


def ragged(column: str, key: object, source: str) -> InputError:
    return InputError(f"{source}: column '{column}': image {key!r} has rows with different numbers "
                      "of class probabilities")
