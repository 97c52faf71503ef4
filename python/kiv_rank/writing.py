"""The ranking to a file, or CSV to standard output.

Scores are written so that they read back to the very value `KIV.run`
returned: float32 in Parquet, and in text the shortest decimal of its exact
double value, which parses to that value as a double and as a float32.
A file appears only once it is complete: it is written beside its target
under a temporary name and renamed.
"""

from __future__ import annotations

import json
import math
import os
import sys
from collections.abc import Callable
from pathlib import Path, PurePosixPath
from typing import BinaryIO

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq

from .errors import InputError
from .outputs import Staging, cannot_write, check_outputs, staging
from .ranking import Picked, Ranking
from .uris import local_or_uri


def _text_scores(table: pa.Table) -> pa.Table:
    """float32 columns (the score, the largest object's) as the float64 of the
    same value: text then holds its exact value's shortest decimal, as for a score."""
    for index, column in enumerate(table.schema):
        if column.type == pa.float32():
            table = table.set_column(index, column.name, pc.cast(table.column(index), pa.float64()))
    return table


def _write_csv(table: pa.Table, out: BinaryIO) -> None:
    pa_csv.write_csv(_text_scores(table), out)


def _write_parquet(table: pa.Table, out: BinaryIO) -> None:
    pq.write_table(table, out)


def _json_number(value: float | None) -> float | str | None:
    if value is None or math.isfinite(value):
        return value
    return "NaN" if math.isnan(value) else "Infinity" if value > 0 else "-Infinity"


def _json_column(values: pa.Array) -> list[object]:
    """Values JSON holds as they are; others (a kept timestamp, say) as their text."""
    kind = values.type.value_type if pa.types.is_dictionary(values.type) else values.type
    if pa.types.is_floating(kind):
        return [_json_number(value) for value in values.to_pylist()]
    if (pa.types.is_integer(kind) or pa.types.is_string(kind) or pa.types.is_large_string(kind)
            or pa.types.is_boolean(kind) or pa.types.is_null(kind)):
        return values.to_pylist()
    return [None if value is None else str(value) for value in values.to_pylist()]


def _write_jsonl(table: pa.Table, out: BinaryIO) -> None:
    names = table.column_names
    for batch in _text_scores(table).to_batches(65_536):
        columns = [_json_column(batch.column(name)) for name in names]
        out.write("".join(json.dumps(dict(zip(names, row)), allow_nan=False) + "\n"
                          for row in zip(*columns)).encode())


FORMATS: dict[str, Callable[[pa.Table, BinaryIO], None]] = {
    ".csv": _write_csv, ".parquet": _write_parquet, ".jsonl": _write_jsonl,
}


def check_target(path: Path | str) -> None:
    """Fails before any work when the name has no format; where it lies is checked by outputs."""
    if PurePosixPath(path).suffix.lower() not in FORMATS:
        raise InputError(f"{path}: the output must end in {', '.join(FORMATS)}")


def write_ranking(ranking: Ranking | Picked | pa.Table, path: Path | str | None,
                  stage: Staging | None = None) -> None:
    """Writes the ranking or batch (or a table) in the format of path's suffix; CSV to
    standard output without a path. Given a stage, the file appears when the
    stage commits. A write that fails raises OutputError (an OSError) and
    leaves no file, an existing one as it was."""
    table = ranking.table if isinstance(ranking, Ranking | Picked) else ranking
    if path is None:
        _to_stdout(table)
        return
    path = local_or_uri(path)
    check_target(path)
    if stage is None:
        check_outputs([path], [])
        with staging() as own:
            write_ranking(table, path, own)
        return
    with stage.file(path) as out:
        FORMATS[PurePosixPath(path).suffix.lower()](table, out)


def _to_stdout(table: pa.Table) -> None:
    """CSV on standard output. A reader that closed the pipe is not a failure
    of ours (BrokenPipeError goes up as it is); a full or closed stream is."""
    try:
        if sys.stdout is None:  # closed when the interpreter started
            with os.fdopen(1, "wb", closefd=False) as out:
                _write_csv(table, out)
            return
        sys.stdout.flush()
        _write_csv(table, sys.stdout.buffer)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise cannot_write("standard output", error) from None
