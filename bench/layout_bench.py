"""kiv-rank on the layouts a detector writes, against the script a user would
write (bench/sort_then_loop.py) and against a bare read of the same file.

Pools, seeded and cached under build/pool_bench/:
  - layouts: the same 1,000,000 images × 4 detections (one per detector scale,
    4 classes) written three ways: one file with each image's rows together;
    one file per scale, each in image order (what a detector run at several
    test-time scales writes); one file with the rows in random order;
  - dense: the pool benchmark's 20,000 images of 20 to 200 detections.
Every measurement runs in a fresh process (kiv-rank as a user runs it), the
ways interleaved and repeated, the median by wall time reported with the range.
For each: wall time, CPU time of every process of the run (descendants that
outlive it are waited for and counted, and reported as left over), the main
process's CPU time, and the whole tree's peak memory (sampled every 10 ms).
The script runs on one core, as its loop does anyway. On a Dask cluster of
two single-threaded workers started here, `--dask` against the local run.

Environment:
  LAYOUT_BENCH_IMAGES=n   images of the layout pools (default 1,000,000)
  POOL_BENCH_IMAGES=n     images of the dense pool (default 20,000; 0 leaves it and Dask out)
  LAYOUT_BENCH_REPEATS=r  runs of each way (default 3)
  LAYOUT_BENCH_DASK=0     leaves the cluster out

Exit status 1 when two ways disagree on a pool's scores, a run fails or leaves
a process behind; the goals are only printed.
"""

from __future__ import annotations

import ctypes
import os
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pool_bench import (  # noqa: E402
    CACHE, KIV_RANK, MiB, SEED, SPARSE_CLASSES, dense_pool, detections, digest, measure_child,
    write_atomically)

SCRIPT = Path(__file__).resolve().with_name("sort_then_loop.py")
SCALES = 4
LAYOUTS = {"contiguous": "one file, each image's rows together", "scales": "one file per scale, image order",
           "shuffled": "one file, rows in random order"}
PR_SET_CHILD_SUBREAPER = 36


def layout_pools(n_images: int) -> dict[str, Path]:
    """The same rows in each layout; each image is seen once at every scale."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    paths = {"contiguous": CACHE / f"layout-{n_images}-contiguous.parquet",
             "scales": CACHE / f"layout-{n_images}-scales",
             "shuffled": CACHE / f"layout-{n_images}-shuffled.parquet"}
    if all(path.exists() for path in paths.values()):
        return paths
    rng = np.random.default_rng(SEED + n_images + 3)
    table = detections(rng, np.full(n_images, SCALES), SPARSE_CLASSES)
    table = table.set_column(table.schema.get_field_index("scale"), "scale",
                             pa.array(np.tile(np.arange(SCALES, dtype=np.int64), n_images)))

    def write(table: pa.Table) -> Callable[[Path], None]:
        return lambda to: pq.write_table(table, to, row_group_size=65_536)

    def per_scale(to: Path) -> None:
        to.mkdir()
        for scale in range(SCALES):
            write(table.filter(pc.equal(table["scale"], scale)))(to / f"scale-{scale}.parquet")

    write_atomically(paths["contiguous"], write(table))
    write_atomically(paths["scales"], per_scale)
    write_atomically(paths["shuffled"], write(table.take(rng.permutation(table.num_rows))))
    return paths


# ----------------------------------------------------------------------------
# A run and every process it starts.

def _become_subreaper() -> None:
    """Processes that outlive the run they belong to come to this one, so that
    their CPU time is counted and they are found."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _alive(pid: int) -> bool:
    import psutil

    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


def _main_thread_cpu(pid: int) -> float:
    """CPU time of a process's main thread: what cannot be spread over workers."""
    with open(f"/proc/{pid}/task/{pid}/stat") as stat:
        user, system = stat.read().rsplit(")", 1)[1].split()[11:13]
    return (int(user) + int(system)) / os.sysconf("SC_CLK_TCK")


def measure(argv: list[str], out: Path | None = None, one_core: bool = False) -> dict:
    """Runs argv; wall and CPU time of it and everything it starts, its main
    thread's CPU time, the tree's peak memory, and the processes still there
    5 s after it ended (ended here)."""
    import psutil
    import pyarrow.parquet as pq

    before = os.times()
    start = time.perf_counter()
    affinity = (lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})) if one_core else None
    proc = psutil.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, preexec_fn=affinity,
                        env={**os.environ, "RAYON_NUM_THREADS": "1"} if one_core else None)
    tree: set[int] = {proc.pid}
    peak = main_cpu = 0.0
    while proc.poll() is None:
        try:
            members = [proc, *proc.children(recursive=True)]
            tree.update(member.pid for member in members)
            rss = 0
            for member in members:
                try:
                    rss += member.memory_info().rss
                except psutil.Error:
                    pass
            peak = max(peak, rss)
            main_cpu = _main_thread_cpu(proc.pid)
        except (psutil.Error, OSError):
            pass
        time.sleep(0.01)
    seconds = time.perf_counter() - start
    stderr = proc.stderr.read()
    deadline = time.monotonic() + 5
    while True:
        for pid in tree - {proc.pid}:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        left = [pid for pid in tree - {proc.pid} if _alive(pid)]
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    for pid in tree - {proc.pid}:  # a zombie is not alive, but is counted once reaped
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    after = os.times()
    if proc.returncode:
        raise RuntimeError(f"{' '.join(map(str, argv))} failed ({proc.returncode}): {stderr.strip()[-2000:]}")
    cpu = after.children_user + after.children_system - before.children_user - before.children_system
    result = {"seconds": seconds, "cpu": cpu, "main_cpu": main_cpu, "peak": peak, "left": len(left)}
    if out is not None:
        table = pq.read_table(out, columns=["image", "score"])
        result["digest"] = digest(table.column("image"), table.column("score").to_numpy())
        result["images"] = table.num_rows
    return result


def tool(path: Path, workers: int, dask: str | None = None) -> Callable[[], dict]:
    out = CACHE / "layout_bench.parquet"
    where = ["--dask", dask] if dask else ["--workers", str(workers)]
    return lambda: measure([KIV_RANK, str(path), *where, "--quiet", "--out", str(out)], out)


def script(path: Path) -> Callable[[], dict]:
    out = CACHE / "layout_bench_script.parquet"
    return lambda: measure([sys.executable, str(SCRIPT), str(path), str(out)], out, one_core=True)


def floor(path: Path, with_runs: bool) -> Callable[[], dict]:
    """The bare threaded read of the file in a fresh process (only the read
    timed), plus with_runs the KIV.run time of every image, arrays ready."""
    def run() -> dict:
        read = measure_child("floor", path)
        if not with_runs:
            return read
        calls = measure_child("runs", path)
        return {"seconds": read["seconds"] + calls["seconds"], "cpu": read["cpu"] + calls["cpu"],
                "digest": calls["digest"]}

    return run


# ----------------------------------------------------------------------------
# A Dask cluster of two single-threaded workers, as the README starts one.

def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_cluster(workers: int) -> tuple[str, list[subprocess.Popen]]:
    from distributed import Client

    dask = Path(sys.executable).with_name("dask")
    address = f"tcp://127.0.0.1:{free_port()}"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    processes = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                                   "--no-dashboard"], **quiet)]
    processes += [subprocess.Popen([dask, "worker", address, "--nthreads", "1", "--no-dashboard",
                                    "--host", "127.0.0.1"], **quiet) for _ in range(workers)]
    with Client(address, timeout=60) as client:
        client.wait_for_workers(workers, timeout=60)
    return address, processes


# ----------------------------------------------------------------------------

def median(runs: list[dict]) -> dict:
    return sorted(runs, key=lambda run: run["seconds"])[(len(runs) - 1) // 2]


def spread(runs: list[dict]) -> str:
    times = [run["seconds"] for run in runs]
    return f"[{min(times):.2f}–{max(times):.2f}]"


def goal(label: str, value: float, op: str, bound: float, unit: str = "×") -> str:
    met = value <= bound if op == "≤" else value >= bound
    return f"  {'met   ' if met else 'MISSED'} {label}: {value:.2f}{unit} (goal {op} {bound:g}{unit})"


def on_paper(m: dict[str, dict], sparse: Path, dense: Path) -> str:
    """Larger pools from the measured costs: the main thread's per image (the
    difference between the two pools' main threads: start-up cancels out), the
    workers' per row (all CPU but the main thread's), memory per image in the
    main process (peak difference) and per worker (a task of 65,536 rows and a
    partition of 256 Ki, at the sparse pool's bytes per row)."""
    import pyarrow.parquet as pq

    rows = {path: pq.ParquetFile(path).metadata.num_rows for path in (sparse, dense)}
    images = {sparse: m["tool2 contiguous"]["images"], dense: m["dense tool2"]["images"]}
    big, small = m["tool2 contiguous"], m["dense tool2"]
    main_per_image = max(0.0, big["main_cpu"] - small["main_cpu"]) / (images[sparse] - images[dense])
    start_up = small["main_cpu"] - main_per_image * images[dense]
    per_row = {path: (run["cpu"] - run["main_cpu"]) / rows[path] for path, run in ((sparse, big), (dense, small))}
    bytes_per_image = max(0.0, big["peak"] - small["peak"]) / (images[sparse] - images[dense])
    row_bytes = 60  # float32 boxes, probabilities of 4 classes and uncertainty, int64 scale and id, offsets
    worker = (65_536 + (1 << 18)) * row_bytes * 3  # read, converted, packed or sorted
    lines = [f"\non paper (from the runs above: main thread {main_per_image * 1e6:.2f} µs and "
             f"{bytes_per_image:.0f} bytes per image, start-up {start_up:.2f} s; workers "
             f"{per_row[sparse] * 1e6:.2f} µs per row at 4 detections, {per_row[dense] * 1e6:.2f} µs at "
             f"{rows[dense] / images[dense]:.0f}):"]
    for label, n, per_image_rows, per_row_cpu, cores in (
            ("10^7 images × 4, 32 cores", 10**7, 4, per_row[sparse], 32),
            ("10^7 images × 100, 32 cores", 10**7, 100, per_row[dense], 32),
            ("10^8 images × 4, Dask, 16 machines × 32 cores", 10**8, 4, per_row[sparse], 16 * 32)):
        serial = start_up + main_per_image * n
        spread_out = per_row_cpu * n * per_image_rows / cores
        held = (small["peak"] + bytes_per_image * n) / 2**30
        lines.append(f"  {label}: ≈ {serial + spread_out:.0f} s ({serial:.0f} s in the main thread, "
                     f"{spread_out:.0f} s spread over the workers); main process ≈ {held:.1f} GiB, each worker "
                     f"≈ {worker / 2**20:.0f} MiB")
    shuffled = m["tool2 shuffled"]
    lines.append(f"  shuffled rows add {(shuffled['main_cpu'] - big['main_cpu']) / rows[sparse] * 1e6:.2f} µs per row "
                 f"to the main thread (merging every part's keys, the partitions' file) and "
                 f"{(shuffled['cpu'] - shuffled['main_cpu']) / rows[sparse] * 1e6 - per_row[sparse] * 1e6:.2f} µs "
                 "to the workers (packing and sorting)")
    return "\n".join(lines)


def main() -> int:
    n_images = int(os.environ.get("LAYOUT_BENCH_IMAGES", "1000000"))
    n_dense = int(os.environ.get("POOL_BENCH_IMAGES", "20000"))
    repeats = int(os.environ.get("LAYOUT_BENCH_REPEATS", "3"))
    with_dask = n_dense and os.environ.get("LAYOUT_BENCH_DASK", "1") != "0"
    _become_subreaper()
    # Ended, the bench ends its cluster too.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    layouts = layout_pools(n_images)
    dense = dense_pool(n_dense) if n_dense else None
    ways: dict[str, Callable[[], dict]] = {"read": floor(layouts["contiguous"], with_runs=False)}
    for name, path in layouts.items():
        ways[f"tool2 {name}"] = tool(path, 2)
        ways[f"script {name}"] = script(path)
    ways["tool1 contiguous"] = tool(layouts["contiguous"], 1)
    if dense is not None:
        ways["dense floor"] = floor(dense, with_runs=True)
        ways["dense tool1"] = tool(dense, 1)
        ways["dense tool2"] = tool(dense, 2)
    cluster: list[subprocess.Popen] = []
    if with_dask:
        address, cluster = start_cluster(2)
        ways["dask dense"] = tool(dense, 2, address)
        ways["dask contiguous"] = tool(layouts["contiguous"], 2, address)
    load = os.getloadavg()
    runs: dict[str, list[dict]] = {name: [] for name in ways}
    try:
        for _ in range(repeats):
            for name, way in ways.items():
                runs[name].append(way())
                print(f"  {name}: {runs[name][-1]['seconds']:.2f} s", file=sys.stderr, flush=True)
    finally:
        for process in cluster:
            process.kill()
            process.wait()
    load_after = os.getloadavg()
    m = {name: median(repeated) for name, repeated in runs.items()}
    ok = True

    print(f"\nlayouts: {n_images:,} images × {SCALES} detections; kiv-rank with 2 workers against the one-core "
          f"script (bench/sort_then_loop.py); medians of {repeats} interleaved runs [wall range]; load average "
          f"{load[0]:.1f} before, {load_after[0]:.1f} after, on {os.cpu_count()} processors")
    print(f"{'layout':38}{'kiv-rank':>9}{'CPU':>7}{'peak':>10} {'range':>13}{'script':>9}{'CPU':>7}{'peak':>10}"
          f" {'range':>13}{'× contiguous':>14}{'(memory)':>9}{'script/tool':>12}{'(memory)':>9}")
    contiguous = m["tool2 contiguous"]
    for name, label in LAYOUTS.items():
        t, s = m[f"tool2 {name}"], m[f"script {name}"]
        print(f"{label:38}{t['seconds']:8.2f}s{t['cpu']:6.1f}s{t['peak'] / MiB:6.0f} MiB {spread(runs[f'tool2 {name}']):>13}"
              f"{s['seconds']:8.2f}s{s['cpu']:6.1f}s{s['peak'] / MiB:6.0f} MiB {spread(runs[f'script {name}']):>13}"
              f"{t['seconds'] / contiguous['seconds']:13.2f}×{t['peak'] / contiguous['peak']:8.2f}×"
              f"{s['seconds'] / t['seconds']:11.2f}×{t['peak'] / s['peak']:8.2f}×")
        digests = {run["digest"] for key in (f"tool2 {name}", f"script {name}") for run in runs[key]}
        if len(digests) != 1:
            print(f"  SCORES DIFFER between runs or from the script on {label}")
            ok = False
    print("goals:")
    for name, label in LAYOUTS.items():
        t, s = m[f"tool2 {name}"], m[f"script {name}"]
        print(goal(f"{label}: the script's time / kiv-rank's", s["seconds"] / t["seconds"], "≥", 1.5))
        print(goal(f"{label}: kiv-rank's peak memory / the script's", t["peak"] / s["peak"], "≤", 0.5))
    print(goal("one file per scale / contiguous, time", m["tool2 scales"]["seconds"] / contiguous["seconds"], "≤", 2))
    print(goal("one file per scale / contiguous, memory", m["tool2 scales"]["peak"] / contiguous["peak"], "≤", 1.5))
    print(goal("shuffled / contiguous, time", m["tool2 shuffled"]["seconds"] / contiguous["seconds"], "≤", 2.5))
    print(goal("shuffled / contiguous, memory", m["tool2 shuffled"]["peak"] / contiguous["peak"], "≤", 2))

    read, one = m["read"], m["tool1 contiguous"]
    print(f"\ncontiguous, {n_images:,} × {SCALES}: bare threaded read {read['seconds']:.2f} s "
          f"({read['cpu']:.2f} s CPU) {spread(runs['read'])}; kiv-rank 1 worker {one['seconds']:.2f} s "
          f"({one['cpu']:.2f} s CPU, {one['main_cpu']:.2f} s in the main thread) {spread(runs['tool1 contiguous'])}; "
          f"2 workers {contiguous['seconds']:.2f} s ({contiguous['cpu']:.2f} s CPU, {contiguous['main_cpu']:.2f} s "
          "in the main thread)")
    print(goal("2 workers / the bare read, time", contiguous["seconds"] / read["seconds"], "≤", 1.3))
    print(goal("1 worker / 2 workers, time", one["seconds"] / contiguous["seconds"], "≥", 1.8))
    print(goal("all CPU of the run (2 workers) / the bare read's CPU", contiguous["cpu"] / read["cpu"], "≤", 1.25))

    if dense is not None:
        base, d1, d2 = m["dense floor"], m["dense tool1"], m["dense tool2"]
        print(f"\ndense, {n_dense:,} images: bare read + KIV.run loop {base['seconds']:.2f} s {spread(runs['dense floor'])}; "
              f"kiv-rank 1 worker {d1['seconds']:.2f} s ({d1['cpu']:.2f} s CPU, {d1['peak'] / MiB:.0f} MiB) "
              f"{spread(runs['dense tool1'])}; 2 workers {d2['seconds']:.2f} s ({d2['cpu']:.2f} s CPU, "
              f"{d2['peak'] / MiB:.0f} MiB) {spread(runs['dense tool2'])}")
        print(goal("1 worker / (bare read + KIV.run loop)", d1["seconds"] / base["seconds"], "≤", 1.0))
        print(goal("1 worker / 2 workers", d1["seconds"] / d2["seconds"], "≥", 1.8))
        digests = {run["digest"] for key in ("dense floor", "dense tool1", "dense tool2", "dask dense")
                   for run in runs.get(key, [])}
        if len(digests) != 1:
            print("  SCORES DIFFER on the dense pool")
            ok = False
    if with_dask:
        dd, dc = m["dask dense"], m["dask contiguous"]
        print(f"\n--dask on a running cluster of 2 single-threaded workers: dense {dd['seconds']:.2f} s "
              f"{spread(runs['dask dense'])}, contiguous {dc['seconds']:.2f} s {spread(runs['dask contiguous'])}")
        print(goal("dense: --dask / local 2 workers", dd["seconds"] / m["dense tool2"]["seconds"], "≤", 1.3))
        print(goal(f"{n_images:,} × {SCALES}: --dask / local 2 workers", dc["seconds"] / contiguous["seconds"],
                   "≤", 1.15))
        if {run["digest"] for key in ("dask contiguous", "tool2 contiguous") for run in runs[key]}.__len__() != 1:
            print("  SCORES DIFFER between --dask and the local run")
            ok = False
    if dense is not None:
        print(on_paper(m, layouts["contiguous"], dense))
    left = {name: sum(run.get("left", 0) for run in repeated) for name, repeated in runs.items()}
    if any(left.values()):
        print(f"\nPROCESSES LEFT after the run ended: {', '.join(f'{k}: {v}' for k, v in left.items() if v)}")
        ok = False
    print(f"\nscores: {'identical wherever they should be' if ok else 'see above'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
