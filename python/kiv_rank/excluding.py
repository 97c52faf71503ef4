"""Keys never to pick (images labelled in earlier rounds, earlier batches),
read from files or object stores, and matched against the ranking's keys
the way the ranking writes them: an integer key matches the integer, however
the file holds it."""

from __future__ import annotations

import io
from collections.abc import Sequence
from pathlib import Path, PurePosixPath

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq

from .errors import InputError
from .reading import JSON_LINES_SUFFIXES, PARQUET_SUFFIXES, _read_json, flags
from .stores import located, one_line
from .uris import is_uri

# The key column of a ranking, a batch or a list of failures.
OUTPUT_KEY = "image"


def read_keys(path: str | Path, image_column: str = OUTPUT_KEY) -> pa.Array:
    """The keys a file lists: the `image_column` (or else `image`) column of
    Parquet, CSV or JSON Lines, or one key a line of any other file. Missing
    keys and blank lines are passed over."""
    name = str(path)
    if not is_uri(name) and not Path(name).is_file():
        raise InputError(f"{name}: no such file" if not Path(name).exists() else f"{name}: not a file")
    suffix = PurePosixPath(name).suffix.lower()
    try:
        if suffix in PARQUET_SUFFIXES:
            where, store = located(name)
            column = _key_column(pq.read_schema(where, filesystem=store).names, image_column, name)
            keys = pq.read_table(where, columns=[column], filesystem=store).column(0)
        elif suffix in JSON_LINES_SUFFIXES:
            table = _read_json(name)
            keys = table.column(_key_column(table.column_names, image_column, name))
        elif suffix == ".csv":
            data = _bytes(name)
            column = _key_column(pa_csv.open_csv(io.BytesIO(data)).schema.names, image_column, name)
            # As text: a key such as 007 stays itself.
            options = pa_csv.ConvertOptions(include_columns=[column], column_types={column: pa.string()})
            keys = pa_csv.read_csv(io.BytesIO(data), convert_options=options).column(0)
        else:
            lines = (line.strip() for line in _bytes(name).decode("utf-8").splitlines())
            keys = pa.chunked_array([pa.array([line for line in lines if line], pa.string())])
    except (OSError, UnicodeDecodeError, pa.ArrowException) as error:
        raise InputError(f"{name}: cannot read the keys in it: {one_line(error)}") from None
    keys = keys.combine_chunks() if keys.num_chunks != 1 else keys.chunk(0)
    if pa.types.is_dictionary(keys.type):
        keys = keys.dictionary_decode()
    if not (pa.types.is_integer(keys.type) or _is_text(keys.type) or pa.types.is_null(keys.type)):
        raise InputError(f"{name}: the keys are {keys.type}, not strings or integers")
    return keys.drop_null()


def _key_column(names: Sequence[str], image_column: str, path: str) -> str:
    for name in (image_column, OUTPUT_KEY):
        if name in names:
            return name
    raise InputError(f"{path}: no column '{image_column}' (columns: {', '.join(names)})")


def _bytes(name: str) -> bytes:
    where, store = located(name)
    if store is None:
        return Path(where).read_bytes()
    with store.open_input_stream(where) as stream:
        return stream.readall()


def _is_text(kind: pa.DataType) -> bool:
    return pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind)


def matching(keys: pa.ChunkedArray, excluded: Sequence[pa.Array]) -> np.ndarray:
    """For each key, whether one of the excluded lists holds it."""
    keys = keys.combine_chunks() if keys.num_chunks != 1 else keys.chunk(0)
    listed = [_as(keys.type, values) for values in excluded if len(values)]
    if not listed:
        return np.zeros(len(keys), dtype=bool)
    return flags(pc.is_in(keys, value_set=pa.concat_arrays(listed)))


def _as(kind: pa.DataType, values: pa.Array) -> pa.Array:
    """Listed keys in the ranking's key type; those no key of that type can
    equal are left out. Integers listed match string keys by their decimal text."""
    if not pa.types.is_integer(kind):
        return values.cast(kind)
    if not pa.types.is_integer(values.type):
        text = pc.utf8_trim_whitespace(values.cast(pa.string()))
        # Up to 18 digits is within int64; a longer number is no key of a ranking.
        text = text.filter(pc.match_substring_regex(text, r"^[+-]?[0-9]{1,18}$"))
        values = pc.replace_substring_regex(text, r"^\+", "").cast(pa.int64())  # +5 is 5, as Python reads it
    if kind == pa.uint64() and pa.types.is_signed_integer(values.type):
        values = values.filter(pc.greater_equal(values, 0))
    elif kind == pa.int64() and values.type == pa.uint64():
        values = values.filter(pc.less_equal(values, pa.scalar(np.iinfo(np.int64).max, pa.uint64())))
    return values.cast(kind)
