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

On a loaded machine wall time says little, so each ratio is also given in CPU
time, and, where valgrind is installed, in instructions (callgrind, on the first
row group of each pool: immune to load; the thread split has no such measure).

Environment: POOL_BENCH_SPARSE_IMAGES, POOL_BENCH_IMAGES (pool sizes, as
pool_bench.py), BATCH_BENCH_REPEATS (default 5).
Exit status 1 when the scores disagree; the goals are only printed.
"""

from __future__ import annotations

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

from pool_bench import COLUMNS, IOU_THRESHOLD, SCORE_THRESHOLD, dense_pool, sparse_pool

# (what, goal: the least ratio, the ratio's numerator and denominator)
GOALS = [
    ("1 thread against the KIV.run loop", 5.0, "loop", "batch"),
    ("2 threads against 1", 1.8, "batch", "batch, 2 threads"),
    ("the reason columns (time, at most)", 1.1, "batch, reasons", "batch"),
]
DENSE_GOALS = [("1 thread against the KIV.run loop (never slower)", 1.0, "loop", "batch"), GOALS[1], GOALS[2]]


def load(path, first_row_group: bool = False) -> dict:  # noqa: ANN001
    """The pool's columns as the engine takes them, images contiguous (with
    `first_row_group`, the whole images of the file's first row group)."""
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    if first_row_group:
        table = pq.ParquetFile(path).read_row_group(0, columns=COLUMNS)
        keys = table.column("image").to_numpy()
        table = table.slice(0, int(np.flatnonzero(keys != keys[-1])[-1]) + 1)  # the last image may go on
    else:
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


def ways_for(data: dict) -> dict[str, Callable[[], np.ndarray]]:
    return {
        "loop": lambda: loop(data),
        "batch": lambda: batch(data, 1, False),
        "batch, reasons": lambda: batch(data, 1, True),
        "batch, 2 threads": lambda: batch(data, 2, False),
    }


# Runs of each way in the second of two children: the first runs it once, and
# the difference, spread over the extra runs, leaves out the start-up. Only the
# main thread is counted: idle threads (NumPy's BLAS, the extension's pool)
# spin for a number of instructions that varies from run to run.
COUNTED_RUNS = 6


def instructions(path: Path) -> dict[str, float] | None:
    """Instructions per image of each single-threaded way, by callgrind; the children
    import NumPy and the modules only, and read the arrays from a file."""
    if shutil.which("valgrind") is None:
        return None
    arrays = path.with_suffix(".first-row-group.npz")
    if not arrays.exists():
        np.savez(arrays, **load(path, first_row_group=True))
    per_image = {}
    for way in ("loop", "batch", "batch, reasons"):
        counts = []
        for runs in (1, COUNTED_RUNS):
            with tempfile.TemporaryDirectory() as where:
                out = Path(where) / "callgrind.out"
                child = subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                                        f"--callgrind-out-file={out}", sys.executable, __file__, "--child", way,
                                        str(runs), str(arrays)], capture_output=True, text=True, check=True,
                                       env={**os.environ, "PYTHONHASHSEED": "0"})
                main_thread = out.with_name(out.name + "-01").read_text()
                counts.append(int(re.search(r"^totals: (\d+)", main_thread, re.MULTILINE)[1]))
        per_image[way] = (counts[1] - counts[0]) / (COUNTED_RUNS - 1) / int(child.stdout)
    return per_image


def child(way: str, runs: int, arrays: str) -> None:
    with np.load(arrays) as stored:
        data = dict(stored)
    for _ in range(runs):
        ways_for(data)[way]()
    print(len(data["starts"]) - 1)


def bench_pool(name: str, path: Path, repeats: int, goals: list) -> bool:
    data = load(path)
    ways = ways_for(data)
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
    counted = instructions(path)
    if counted:
        print("  instructions per image (callgrind, the first row group): "
              + ", ".join(f"{way} {count:,.0f}" for way, count in counted.items()))
    print("  goals (printed, never asserted): wall time ratio, then CPU time and instructions")
    for what, least, slow, fast in goals:
        ratios = [statistics.median(times[slow]) / statistics.median(times[fast])]
        if "threads" not in fast:  # the thread split is in wall time only
            ratios.append(statistics.median(cpu[slow]) / statistics.median(cpu[fast]))
            if counted:
                ratios.append(counted[slow] / counted[fast])
        at_most = "at most" in what
        verdicts = ["met" if (r <= least if at_most else r >= least) else "MISSED" for r in ratios]
        shown = "  ".join(f"{r:6.3f}× {v:<6}" for r, v in zip(ratios, verdicts))
        print(f"    {what:<50} goal {'≤' if at_most else '≥'} {least}×: {shown}")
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
        agree &= bench_pool("sparse pool", sparse_pool(sparse), repeats, GOALS)
    if dense:
        agree &= bench_pool("dense pool", dense_pool(dense), repeats, DENSE_GOALS)
    print(f"\nload {os.getloadavg()[0]:.1f} at the end (1-minute average; two threads need two idle processors)")
    return 0 if agree else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit(main())
