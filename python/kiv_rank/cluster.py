"""Scoring on a Dask cluster.

Files go through the plan of a local run, task for task: the cluster's
workers take the place of local processes, each reading its own row groups
(from local disks or an object store), so the ranking is the local one and no
row goes through pandas or a shuffle. A dask DataFrame has no file structure
to plan on: there each row carries its place in the input (partition number
and row within it), and after the shuffle that brings an image's rows
together, every partition puts them back in input order and scores them with
the local functions unchanged. Ties are broken by each image's first place.
"""

from __future__ import annotations

import importlib
import logging
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import CancelledError, Executor, Future
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa

from .api import (JOBS_PER_WORKER, Scored, check_keep, check_thresholds, check_workers, in_process, ranking_of,
                  with_uncertainty)
from .columns import Columns
from .dask_address import check_scheduler
from .dependencies import installed
from .errors import ImageFailed, InputError
from .ranking import Ranking, rank_outcomes
from .handover import score_tasks
from .orphans import children_end_with_this_process
from .phases import phase
from .reading import TableSource, find_sources, one_or_many
from .scoring import IOU_THRESHOLD, SCORE_THRESHOLD, Outcomes
from .splitting import KeyIndex, Task, plan_tasks
from .surveying import survey_sources
from .stores import one_line
from .uris import is_uri
from .workers import worker_threads

if TYPE_CHECKING:
    import pandas
    from dask.dataframe import DataFrame
    from distributed import Client

# How long a run waits for the scheduler to answer, and for a worker while the cluster has none.
DASK_TIMEOUT = 30.0
# Seconds between two counts of the cluster's workers during a run.
WORKERS_CHECKED_EVERY = 0.5
PLACE = "_kiv_rank_place"  # partition number << PARTITION_SHIFT | row within the partition
KEPT = "_kiv_rank_kept_"  # before a kept column's name in a partition's outcomes, apart from their own
PARTITION_SHIFT = 40


def _with_place(frame: pandas.DataFrame, partition_info: dict | None = None) -> pandas.DataFrame:
    number = partition_info["number"] if partition_info else 0
    return frame.assign(**{PLACE: (number << PARTITION_SHIFT) + np.arange(len(frame), dtype=np.int64)})


def _arrow_table(frame: pandas.DataFrame) -> pa.Table:
    """The columns as Arrow, NaN kept as NaN: from_pandas would make it a
    missing value, which fails the whole input rather than one image."""
    return pa.table({name: pa.array(frame[name], from_pandas=False) for name in frame.columns})


def _outcome_frame(keys: pandas.Series, places: np.ndarray, outcomes: Outcomes, counts: np.ndarray,
                   errors: list[str | None], rounded: str,
                   kept: dict[str, pandas.Series] | None = None) -> pandas.DataFrame:
    import pandas

    n = len(places)
    return pandas.DataFrame({
        "image": keys.reset_index(drop=True),
        "place": pandas.Series(places, dtype=np.int64),
        "score": pandas.Series(outcomes.scores[:n], dtype=np.float32),
        "objects": pandas.Series(outcomes.objects[:n], dtype=np.int64),
        "largest": pandas.Series(outcomes.largest[:n], dtype=np.float32),
        "detections": pandas.Series(counts, dtype=np.int64),
        "error": pandas.Series(errors, dtype=object),
        "rounded": pandas.Series([rounded] * len(places), dtype=object),
        **{f"{KEPT}{name}": values.reset_index(drop=True) for name, values in (kept or {}).items()},
    })


def _score_partition(frame: pandas.DataFrame, columns: Columns, iou_threshold: float,
                     score_threshold: float, keep: tuple[str, ...] = ()) -> pandas.DataFrame:
    """One partition's images, each scored on its rows in input order."""
    if frame.empty:  # the shuffle may leave partitions without images, their columns without types
        return _outcome_frame(frame[columns.image], np.zeros(0, np.int64), Outcomes.empty(0),
                              np.zeros(0, np.int64), [], "", {name: frame[name] for name in keep})
    table = _arrow_table(frame).sort_by(PLACE)
    places = table.column(PLACE).to_numpy()
    scored = in_process([TableSource(table.drop_columns([PLACE]), name="partition")], columns, iou_threshold,
                        score_threshold, keep)
    index, outcomes = scored.index, scored.outcomes
    errors = [outcomes.failures.get(i) for i in range(len(index))]
    import pandas

    keys = pandas.Series(index.keys.to_pylist(), dtype=frame[columns.image].dtype)
    kept = {name: pandas.Series(index.values[name].to_pylist(), dtype=frame[name].dtype) for name in keep}
    return _outcome_frame(keys, places[index.first_rows], outcomes, index.counts, errors,
                          ",".join(scored.rounded), kept)


def rank_dask(frame: DataFrame, *, columns: Columns = Columns(), iou_threshold: float = IOU_THRESHOLD,
              score_threshold: float = SCORE_THRESHOLD, fail_fast: bool = False, keep: Sequence[str] = (),
              uncertainty: str | None = None) -> Ranking:
    """Ranks the images of a dask DataFrame (one row per detection, partitions in
    input order) on the current Dask client; the same ranking as rank_table."""
    start = time.perf_counter()
    check_thresholds(iou_threshold, score_threshold)
    columns = with_uncertainty(columns, uncertainty)
    keep = check_keep(keep, columns)
    missing = [name for name in [*columns.names(), *keep] if name not in frame.columns
               and name not in columns.optional()]
    if missing:
        raise InputError(f"no column '{missing[0]}' (columns: {', '.join(map(str, frame.columns))})")
    read = [name for name in [*columns.names(), *keep] if name in frame.columns]
    placed = frame[read].map_partitions(_with_place, meta=frame._meta[read].assign(**{PLACE: np.int64(0)}))
    meta = _outcome_frame(frame._meta[columns.image], np.zeros(0, np.int64), Outcomes.empty(0),
                          np.zeros(0, np.int64), [], "", {name: frame._meta[name] for name in keep})
    outcomes = placed.shuffle(on=columns.image).map_partitions(
        _score_partition, columns, iou_threshold, score_threshold, keep, meta=meta).compute()
    if outcomes.empty:
        raise InputError("the input holds no detections")
    failures = {i: message for i, message in enumerate(outcomes["error"]) if message is not None}
    places = outcomes["place"].to_numpy()
    if fail_fast and failures:
        first = min(failures, key=lambda i: places[i])
        raise ImageFailed(outcomes["image"].iloc[first], failures[first])
    scores = Outcomes(outcomes["score"].to_numpy(dtype=np.float32), failures,
                      outcomes["objects"].to_numpy(dtype=np.int64), outcomes["largest"].to_numpy(dtype=np.float32))
    keys = pa.array(outcomes["image"])
    if pa.types.is_large_string(keys.type):  # dask's strings; a local ranking has plain ones
        keys = keys.cast(pa.string())
    kept = {name: pa.array(outcomes[f"{KEPT}{name}"]) for name in keep}
    table = rank_outcomes(keys, outcomes["detections"].to_numpy(), scores, places, kept)
    rounded = {name for names in outcomes["rounded"] for name in names.split(",")}
    return Ranking(table, int(outcomes["detections"].sum()), time.perf_counter() - start, columns.among(rounded))


@contextmanager
def client_for(address: str, workers: int | None, timeout: float = DASK_TIMEOUT,
               verbose: bool = True) -> Iterator[Client]:
    """A client of the scheduler at `address`, or of a local cluster of
    `workers` single-threaded processes (default: one per processor) for
    "local". Without `verbose`, Dask's own log lines (a worker lost, a key
    rescheduled, a connection closed at Ctrl-C) stay off standard error."""
    import dask
    from distributed import Client, LocalCluster

    if not verbose:
        _silence_logs()
    if address == "local":
        # Forked rather than spawned, the workers start in a tenth of the time: they
        # inherit this process's imports. The caller makes the cluster before it
        # reads anything, so no reader's threads or store connections are forked.
        # Its HTTP server starts in any case: on a free port, not on 8787 with a
        # warning when that is taken.
        with dask.config.set({"distributed.worker.multiprocessing-method": "fork"}), \
                children_end_with_this_process(), \
                LocalCluster(n_workers=check_workers(workers), threads_per_worker=1, processes=True,
                             dashboard_address=":0",
                             silence_logs=logging.ERROR if verbose else _SILENT) as cluster, \
                Client(cluster) as client:
            yield client
    else:
        try:
            client = Client(address, timeout=timeout)
        except (OSError, TimeoutError, ValueError) as error:
            raise InputError(f"--dask {address}: cannot reach the scheduler: {one_line(error)}") from None
        with client:
            yield client


# Above every level Dask logs at.
_SILENT = logging.CRITICAL + 1


def _silence_logs() -> None:
    for name in list(logging.root.manager.loggerDict):
        if name.partition(".")[0] in ("distributed", "tornado", "bokeh", "asyncio"):
            logging.getLogger(name).setLevel(_SILENT)
    for name in ("distributed", "tornado", "bokeh", "asyncio"):
        logging.getLogger(name).setLevel(_SILENT)


def rank_dask_files(paths: str | Path | Iterable[str | Path], address: str, workers: int | None = None, *,
                    columns: Columns = Columns(), iou_threshold: float = IOU_THRESHOLD,
                    score_threshold: float = SCORE_THRESHOLD, fail_fast: bool = False,
                    progress: bool | None = False, timeout: float = DASK_TIMEOUT,
                    verbose: bool = True, keep: Sequence[str] = (), uncertainty: str | None = None) -> Ranking:
    """rank_files with the cluster's workers in place of local threads for the
    tasks; the image keys are read by this process's threads, while
    distributed loads. The run fails when the scheduler does not answer within
    `timeout` seconds, or when the cluster has had no worker for that long."""
    installed("distributed", "dask", "--dask")
    start = time.perf_counter()
    check_thresholds(iou_threshold, score_threshold)
    columns = with_uncertainty(columns, uncertainty)
    keep = check_keep(keep, columns)
    with ExitStack() as stack:
        client = None
        if address == "local":
            client = stack.enter_context(client_for(address, workers, timeout, verbose))
        else:
            check_scheduler(address, timeout)
            _load_meanwhile("distributed")
        # The workers' working folder is not ours.
        sources = find_sources(path if is_uri(path) else Path(path).absolute() for path in one_or_many(paths))
        here = check_workers(None)
        with worker_threads(here) as threads:
            parts, index = survey_sources(sources, columns, threads, here, progress=progress, keep=keep)
        if not len(index):
            raise InputError("the input holds no detections")
        if client is None:
            client = stack.enter_context(client_for(address, workers, timeout, verbose))
        outcomes, rounded = _score_on(client, address, timeout, plan_tasks(parts, index), index, columns,
                                      iou_threshold=iou_threshold, score_threshold=score_threshold,
                                      fail_fast=fail_fast, progress=progress)
    with phase(f"sorting {len(index):,} images", progress):
        return ranking_of(Scored(index, outcomes, rounded, tuple(parts)), columns, start, iou_threshold,
                          score_threshold)


def _score_on(client: Client, address: str, timeout: float, tasks: list[Task], index: KeyIndex, columns: Columns,
              **options: Any) -> tuple[Outcomes, frozenset[str]]:
    """score_tasks on the cluster's workers, its failures told in one line."""
    from distributed import KilledWorker

    try:
        client.wait_for_workers(1, timeout=timeout)
    except TimeoutError:
        raise InputError(f"--dask {address}: the cluster has no workers (waited {timeout:g} s)") from None
    threads = max(1, sum(client.nthreads().values()))
    executor = OnWorkers(client, timeout)
    try:
        return score_tasks(tasks, index, columns, executor, JOBS_PER_WORKER * threads, reports=None, **options)
    except (KilledWorker, CancelledError, OSError, ClusterLost) as error:
        reason = executor.lost or f"{type(error).__name__}: {one_line(error)}"
        raise InputError(f"--dask {address}: the cluster failed: {reason}") from None
    finally:
        executor.shutdown(wait=False)


def _load_meanwhile(module: str) -> None:
    """Imports `module` on a thread of its own: distributed takes half a second
    of the interpreter, which the key pass, spent mostly in pyarrow, leaves
    free. A failure is left to the import that needs the module to raise."""
    def load() -> None:
        try:
            importlib.import_module(module)
        except Exception:  # noqa: BLE001
            pass

    threading.Thread(target=load, name=f"kiv-rank loading {module}", daemon=True).start()


class ClusterLost(Exception):
    """A job was submitted after the cluster was given up."""


class OnWorkers(Executor):
    """The client's executor, its jobs run as local workers run them. Dask
    keeps jobs waiting for a worker however long the cluster has none; here a
    cluster without workers for `timeout` seconds has its jobs cancelled, and
    `lost` says why."""

    def __init__(self, client: Client, timeout: float = DASK_TIMEOUT) -> None:
        self.lost: str | None = None
        self._client = client
        self._timeout = timeout
        # Not pure: two jobs with equal arguments are still two jobs, and hashing them costs.
        self._executor = client.get_executor(pure=False)
        self._done = threading.Event()
        threading.Thread(target=self._watch_workers, name="kiv-rank workers watch", daemon=True).start()

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future[Any]:
        if self.lost:
            raise ClusterLost(self.lost)
        return self._executor.submit(fn, *args, **kwargs)

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        self._done.set()
        self._executor.shutdown(wait=wait and not cancel_futures)

    def _watch_workers(self) -> None:
        since = time.monotonic()
        while not self._done.wait(WORKERS_CHECKED_EVERY):
            try:
                workers = self._client.scheduler_info(n_workers=0)["n_workers"]
            except Exception:  # noqa: BLE001 (a scheduler lost cancels the jobs by itself)
                continue
            if workers:
                since = time.monotonic()
            elif time.monotonic() - since >= self._timeout:
                self.lost = f"it has had no workers for {self._timeout:g} s"
                self._executor.shutdown(wait=False)
                return
