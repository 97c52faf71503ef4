"""Tables from wherever users hold their detections: pyarrow, pandas, polars,
DuckDB, or anything else that speaks the Arrow PyCapsule interface.

Columns are read where they lie: a column that already has the engine's type
is viewed, not copied. Only pandas goes its own way, so that a NaN stays a NaN
rather than becoming a missing value.
"""

from __future__ import annotations

import sys
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
import pyarrow as pa

from .columns import Columns
from .errors import InputError
from .reading import numbers


def _is_pandas_frame(data: object) -> bool:
    """Exactly a pandas DataFrame: polars' and others' frames also have columns and
    names to index by, and are read through their Arrow stream instead."""
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(data, pandas.DataFrame)


def record_batches(data: Any, columns: Columns, source: str,
                   keep: Sequence[str] = ()) -> tuple[pa.Schema, Iterator[pa.RecordBatch]]:
    """The schema of `data` and its record batches in order, read as they are needed."""
    if isinstance(data, pa.RecordBatch):
        return data.schema, iter([data])
    if isinstance(data, pa.Table):
        return data.schema, iter(data.to_batches())
    if isinstance(data, pa.RecordBatchReader):
        return data.schema, iter(data)
    if _is_pandas_frame(data):
        table = from_pandas(data, columns, source, keep)
        return table.schema, iter(table.to_batches())
    if hasattr(data, "__arrow_c_stream__"):
        reader = pa.RecordBatchReader.from_stream(data)
        return reader.schema, iter(reader)
    if hasattr(data, "__arrow_c_array__"):
        batch = pa.record_batch(data)
        return batch.schema, iter([batch])
    raise TypeError(f"{source}: a {type(data).__name__} is not a table: give a pyarrow Table, RecordBatch or "
                    "RecordBatchReader, a pandas or polars DataFrame, a DuckDB relation, or any object "
                    "with __arrow_c_stream__ or __arrow_c_array__")


def as_table(data: Any, columns: Columns, source: str, keep: Sequence[str] = ()) -> pa.Table:
    """The whole of `data` as one pyarrow Table, in the types every part of kiv-rank
    reads: string_view keys (and columns kept) as large_string, list_view
    probabilities as large_list."""
    if isinstance(data, pa.Table):
        table = data
    else:
        schema, batches = record_batches(data, columns, source, keep)
        table = pa.Table.from_batches(list(batches), schema=schema)
    for name in (columns.image, columns.probabilities, *keep):
        if table.schema.get_field_index(name) < 0:
            continue  # the schema check names it
        kind = table.schema.field(name).type
        if pa.types.is_string_view(kind):
            table = table.set_column(table.schema.get_field_index(name), name,
                                     table.column(name).cast(pa.large_string()))
        elif pa.types.is_list_view(kind) or pa.types.is_large_list_view(kind):
            lists = [as_large_list(chunk) for chunk in table.column(name).chunks]
            table = table.set_column(table.schema.get_field_index(name), name,
                                     pa.chunked_array(lists, pa.large_list(kind.value_type)))
    return table


def from_pandas(frame: Any, columns: Columns, source: str, keep: Sequence[str] = ()) -> pa.Table:
    """The needed columns only (those kept with the ranking too), NaN kept as
    NaN: Arrow's pandas conversion would make it a missing value, an input
    error, where the same rows in a file fail only their image. Missing values
    (None, pandas.NA) stay missing."""
    arrays = {}
    for name in [*columns.names(), *keep]:
        if name not in frame.columns:
            continue  # the schema check names it
        try:
            arrays[name] = pa.array(frame[name], from_pandas=False)
        except (pa.ArrowException, TypeError, ValueError) as error:
            raise InputError(f"{source}: column '{name}' cannot be read: {error}") from None
    return pa.table(arrays)


def list_rows(lists: pa.Array) -> tuple[pa.Array, np.ndarray]:
    """A column of lists without missing lists as its values one after another and
    each row's first place among them (int64, from 0, one more than rows): in place
    where the lists lie in order, as they do in list, large_list and fixed_size_list
    columns and in most list_view ones."""
    n = len(lists)
    if pa.types.is_fixed_size_list(lists.type):
        return lists.flatten(), np.arange(n + 1, dtype=np.int64) * lists.type.list_size
    if pa.types.is_list(lists.type) or pa.types.is_large_list(lists.type):
        offsets = numbers(lists.offsets).astype(np.int64)
        return lists.flatten(), offsets - offsets[0]
    starts = numbers(lists.offsets).astype(np.int64)
    sizes = numbers(lists.sizes).astype(np.int64)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    if n and np.array_equal(starts[1:], starts[:-1] + sizes[:-1]):
        return lists.values.slice(int(starts[0]), int(offsets[-1])), offsets
    # Lists out of order, shared or with gaps between them: gathered.
    places = np.repeat(starts - offsets[:-1], sizes) + np.arange(offsets[-1], dtype=np.int64)
    return lists.values.take(pa.array(places)), offsets


def as_large_list(lists: pa.Array) -> pa.Array:
    """A list_view column as large_list, missing lists kept missing."""
    values, offsets = list_rows(lists)
    return pa.LargeListArray.from_arrays(pa.array(offsets), values,
                                         mask=lists.is_null() if lists.null_count else None)
