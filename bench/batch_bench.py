"""Times the batch call (kiv_rank._native.score_batch) against a loop of KIV.run
over the same images, on the two pools of pool_bench.py (cached Parquet under
build/pool_bench/), with the arrays ready in memory:
  - sparse: 1,000,000 images of 4 detections (4 classes);
  - dense: 20,000 images of 20 to 200 detections (20 classes, about 110 each).
Per pool, interleaved in one process, each way `repeats` times: the loop (a
slice of each array per image, KIV.run, the score kept: what a user writes),
the batch call on 1 thread, on 1 thread with the reason columns, and on 2
threads. Every way must give the same score bits. Ratios are of medians; the
range of each median is printed beside it, and the load of the machine.

Environment: POOL_BENCH_SPARSE_IMAGES, POOL_BENCH_IMAGES (pool sizes, as
pool_bench.py), BATCH_BENCH_REPEATS (default 5).
Exit status 1 when the scores disagree; the goals are only printed.
"""

from __future__ import annotations

import os
import statistics
import sys
import time
from collections.abc import Callable

import numpy as np

from pool_bench import COLUMNS, IOU_THRESHOLD, SCORE_THRESHOLD, dense_pool, sparse_pool

# (what, goal: the least ratio, the ratio's numerator and denominator)
GOALS = [
    ("1 thread against the KIV.run loop", 5.0, "loop", "batch"),
    ("2 threads against 1", 1.8, "batch", "batch, 2 threads"),
    ("the reason columns (time, at most)", 1.1, "batch, reasons", "batch"),
]
DENSE_GOALS = [("1 thread against the KIV.run loop (never slower)", 1.0, "loop", "batch"), GOALS[1], GOALS[2]]


def load(path) -> dict:  # noqa: ANN001
    """The pool's columns as the engine takes them, images contiguous."""
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    table = pq.read_table(path, columns=COLUMNS)
    codes = pc.dictionary_encode(table.column("image")).combine_chunks().indices.to_numpy()
    starts = np.flatnonzero(np.r_[True, codes[1:] != codes[:-1], True]).astype(np.int64)
    probs = table.column("class_probabilities").combine_chunks()
    width = len(probs.flatten()) // len(probs)
    return {
        "boxes": np.ascontiguousarray(np.stack([table.column(c).to_numpy() for c in COLUMNS[1:5]], axis=1)),
        "probs": probs.flatten().to_numpy().reshape(len(probs), width),
        "uncertainty": table.column("uncertainty").to_numpy(),
        "scales": table.column("scale").to_numpy().astype(np.int64),
        "starts": starts,
    }


def loop(data: dict) -> np.ndarray:
    import kiv_rs

    run = kiv_rs.KIV(IOU_THRESHOLD, SCORE_THRESHOLD).run
    boxes, probs, unc, scales = data["boxes"], data["probs"], data["uncertainty"], data["scales"]
    scores = []
    starts = data["starts"].tolist()
    for a, b in zip(starts[:-1], starts[1:]):
        scores.append(run(boxes[a:b], probs[a:b], unc[a:b], scales[a:b])[0])
    return np.array(scores, dtype=np.float32)


def batch(data: dict, threads: int, reasons: bool) -> np.ndarray:
    from kiv_rank import _native

    probs = data["probs"]
    scores, failures, *_ = _native.score_batch(
        data["boxes"], probs.reshape(-1), data["starts"] * probs.shape[1], data["uncertainty"], data["scales"],
        data["starts"], IOU_THRESHOLD, SCORE_THRESHOLD, threads=threads, reasons=reasons)
    assert not failures
    return np.frombuffer(scores, np.float32)


def bench_pool(name: str, data: dict, repeats: int, goals: list) -> bool:
    ways: dict[str, Callable[[], np.ndarray]] = {
        "loop": lambda: loop(data),
        "batch": lambda: batch(data, 1, False),
        "batch, reasons": lambda: batch(data, 1, True),
        "batch, 2 threads": lambda: batch(data, 2, False),
    }
    times: dict[str, list[float]] = {way: [] for way in ways}
    cpu: dict[str, list[float]] = {way: [] for way in ways}
    bits: dict[str, bytes] = {}
    for _ in range(repeats):
        for way, call in ways.items():
            start, start_cpu = time.perf_counter(), time.process_time()
            scores = call()
            times[way].append(time.perf_counter() - start)
            cpu[way].append(time.process_time() - start_cpu)
            bits[way] = scores.view(np.uint32).tobytes()
    images = len(data["starts"]) - 1
    rows = len(data["scales"])
    print(f"\n{name}: {images:,} images, {rows / images:.0f} detections each on average; "
          f"medians of {repeats} interleaved runs [range]")
    for way, samples in times.items():
        m = statistics.median(samples)
        print(f"  {way:<18} {m:8.3f} s [{min(samples):.3f}–{max(samples):.3f}]  {m / images * 1e6:7.3f} µs/image, "
              f"CPU {statistics.median(cpu[way]):.3f} s")
    print("  goals (printed, never asserted):")
    for what, least, slow, fast in goals:
        ratio = statistics.median(times[slow]) / statistics.median(times[fast])
        if "at most" in what:
            print(f"    {what:<48} {ratio:6.3f}×  goal ≤ {least}×  {'met' if ratio <= least else 'MISSED'}")
        else:
            met = ratio >= least
            print(f"    {what:<48} {ratio:6.2f}×  goal ≥ {least}×  {'met' if met else 'MISSED'}")
    # Under load a second thread waits for a processor; what it costs in CPU shows
    # whether the split itself wastes anything.
    spent = statistics.median(cpu["batch, 2 threads"]) / statistics.median(cpu["batch"])
    print(f"    CPU time of 2 threads against 1: {spent:.3f}× (1.0: nothing spent on the split; "
          f"on two idle processors 2 threads then take about {spent / 2:.2f}× the time of 1)")
    agree = len(set(bits.values())) == 1
    print(f"  scores: {'the same bits every way' if agree else 'DIFFER'}")
    return agree


def main() -> int:
    repeats = int(os.environ.get("BATCH_BENCH_REPEATS", "5"))
    sparse = int(os.environ.get("POOL_BENCH_SPARSE_IMAGES", "1000000"))
    dense = int(os.environ.get("POOL_BENCH_IMAGES", "20000"))
    print(f"batch call against a KIV.run loop; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f} at the start")
    agree = True
    if sparse:
        agree &= bench_pool("sparse pool", load(sparse_pool(sparse)), repeats, GOALS)
    if dense:
        agree &= bench_pool("dense pool", load(dense_pool(dense)), repeats, DENSE_GOALS)
    print(f"\nload {os.getloadavg()[0]:.1f} at the end (1-minute average; two threads need two idle processors)")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
