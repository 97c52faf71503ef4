"""Work handed to the workers (threads of this process, or a cluster's): a
task (read, convert, split and score its rows), a partition of images that
lie in several tasks, or a batch of whole images goes out; outcomes, and a
task's rows of images that lie in other tasks too, come back.

Only a window of jobs is out at a time (the caller's: two per worker), so
memory follows the task, not the pool. A failure that stops the run is kept
with its place in the input (the task where the image's last row lies, then
the image), and the first in input order is raised once every earlier task is
in: the same one whatever the number of workers and the order in which they
finish.
"""

from __future__ import annotations

import functools
import sys
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import FIRST_COMPLETED, Executor, Future, wait
from dataclasses import dataclass
from typing import Any

import numpy as np

from .columns import Columns
from .errors import ImageFailed, InputError
from .reading import convert
from .rows import ImageBatch
from .scoring import BatchOutcome, Outcomes, score_batch
from .partitions import Blocks, PartitionOutcome, Spill, pack, partition_bounds, score_partition
from .splitting import KeyIndex, Task, ragged, split_task, task_source


@dataclass(frozen=True)
class TaskOutcome:
    outcome: BatchOutcome
    blocks: Blocks  # the rows of images that lie in other tasks too, by partition
    rounded: frozenset[str]


def run_task(task: Task, columns: Columns, iou_threshold: float, score_threshold: float, bounds: np.ndarray,
             reports: str | None) -> TaskOutcome:
    """A worker's job: the task's rows read, converted and split, its whole
    images scored, the rest packed by the partitions `bounds` cuts."""
    batches = [(part.source, convert(record_batch, columns, part.source))
               for part in task.parts for record_batch in part.read(columns.names()).to_batches()]
    images, crossing = split_task(batches, task, columns.probabilities)
    rounded = frozenset(name for _, batch in batches for name in batch.rounded)
    return TaskOutcome(score_batch(images, iou_threshold, score_threshold, reports),
                       pack(crossing.ids, crossing.positions, crossing.rows, bounds), rounded)


# A stop's place in the input: the task (or batch) where the image's last row lies, then the image (-1: none).
Place = tuple[int, int]
# What a job's result gives: its images' outcome, and their places (one for all, or one per image).
Gathered = tuple[BatchOutcome, "np.ndarray | int"]


class Dispatcher:
    """Jobs out to an executor, outcomes gathered, stops kept by place."""

    def __init__(self, executor: Executor, window: int, *, fail_fast: bool, progress: bool | None,
                 total: int | None, key_of: Callable[[int], object]) -> None:
        from tqdm import tqdm

        self.outcomes = Outcomes.empty(total or 0)
        self.window = window
        self._executor = executor
        self._fail_fast = fail_fast
        self._key_of = key_of
        self._pending: dict[Future[Any], tuple[int, Callable[[Any], Gathered]]] = {}
        self._stops: list[tuple[Place, Exception]] = []
        self._bar = tqdm(desc="scoring", total=total, unit="img", unit_scale=True,
                         disable=None if progress is None else not progress,
                         file=sys.stderr, dynamic_ncols=True, smoothing=0.1)

    @property
    def stopping(self) -> bool:
        return bool(self._stops)

    @property
    def busy(self) -> bool:
        return len(self._pending) >= self.window

    @property
    def idle(self) -> bool:
        return not self._pending

    def submit(self, place: int, then: Callable[[Any], Gathered], fn: Callable[..., Any], *args: Any) -> None:
        """Runs fn(*args); then(result) gives the outcome and places of its
        images. An input error the job raises is placed at `place`."""
        self._pending[self._executor.submit(fn, *args)] = (place, then)

    def stop(self, place: Place, error: Exception) -> None:
        self._stops.append((place, error))

    def wait(self) -> None:
        """Gathers at least one finished job."""
        for future in wait(self._pending, return_when=FIRST_COMPLETED).done:
            place, then = self._pending.pop(future)
            try:
                outcome, places = then(future.result())
            except InputError as error:
                self.stop((place, -1), error)
                continue
            if self._fail_fast and outcome.failures:
                place_of = dict(zip(outcome.ids.tolist(), np.broadcast_to(places, len(outcome.ids)).tolist()))
                for image, message in outcome.failures.items():
                    self.stop((place_of[image], image), ImageFailed(self._key_of(image), message))
            self.outcomes.add(outcome)
            self._bar.update(len(outcome.ids))

    def drain(self) -> None:
        while not self.idle:
            self.wait()

    def __enter__(self) -> Dispatcher:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._bar.close()

    def finish(self) -> Outcomes:
        """The outcomes, or the first stop in input order raised."""
        if self._stops:
            raise min(self._stops, key=lambda stop: stop[0])[1]
        return self.outcomes


def score_tasks(tasks: Sequence[Task], index: KeyIndex, columns: Columns, executor: Executor, window: int, *,
                iou_threshold: float, score_threshold: float, fail_fast: bool, progress: bool | None,
                reports: str | None) -> tuple[Outcomes, frozenset[str]]:
    """Every task scored by the executor; then the images that lie in several
    tasks, partition by partition. After a stop, what is out still comes in, and
    the partitions are scored as far as their images are complete: then every
    image placed before the stop is in, and the first stop in input order is
    the same whatever the number of workers."""
    crossing = np.zeros(len(index), bool)
    for task in tasks:
        crossing[task.ids[~task.whole]] = True
    bounds = partition_bounds(index.counts, crossing)
    spill = Spill(len(tasks), len(bounds) - 1)
    rounded: set[str] = set()
    incomplete = 0

    def mapped(position: int) -> Callable[[TaskOutcome], Gathered]:
        def then(result: TaskOutcome) -> Gathered:
            rounded.update(result.rounded)
            spill.add(position, result.blocks)
            return result.outcome, position

        return then

    def reduced(result: PartitionOutcome) -> Gathered:
        nonlocal incomplete
        incomplete += result.incomplete
        for image, last, task, position in result.ragged:
            source = task_source([(part.source, part.rows) for part in tasks[task].parts], position)
            run.stop((last, image), ragged(columns.probabilities, index.key(image), source))
        return result.outcome, result.last_tasks

    try:
        with Dispatcher(executor, window, fail_fast=fail_fast, progress=progress, total=len(index),
                        key_of=index.key) as run:
            for position, task in enumerate(tasks):
                while run.busy:
                    run.wait()
                if run.stopping:
                    break
                run.submit(position, mapped(position), run_task, task, columns, iou_threshold, score_threshold,
                           bounds, reports)
            run.drain()
            # A partition holds many tasks' rows at once: one out per worker.
            run.window = max(1, window // 2)
            for partition, (first, end) in enumerate(zip(bounds[:-1].tolist(), bounds[1:].tolist())):
                if not spill.rows(partition):
                    continue
                while run.busy:
                    run.wait()
                blocks, rows, block_tasks = spill.blocks(partition)
                run.submit(int(block_tasks[-1]), reduced, score_partition, blocks, rows, block_tasks, first,
                           index.counts[first:end], iou_threshold, score_threshold, reports)
            run.drain()
            if incomplete and not run.stopping:
                raise InputError(f"the input changed while it was read ({incomplete} images left incomplete)")
            return run.finish(), frozenset(rounded)
    finally:
        spill.close()


def score_batches(batches: Iterable[ImageBatch], executor: Executor, window: int, *, iou_threshold: float,
                  score_threshold: float, fail_fast: bool, progress: bool | None, total: int | None,
                  key_of: Callable[[int], object], reports: str | None) -> Outcomes:
    """Batches of whole images scored by the executor, in order."""
    with Dispatcher(executor, window, fail_fast=fail_fast, progress=progress, total=total,
                    key_of=key_of) as run:
        for position, batch in enumerate(batches):
            if run.stopping:
                break
            while run.busy:
                run.wait()
            run.submit(position, functools.partial(_placed, position), score_batch, batch, iou_threshold,
                       score_threshold, reports)
        run.drain()
        return run.finish()


def _placed(position: int, outcome: BatchOutcome) -> Gathered:
    return outcome, position
