"""Times picking a batch and drawing its report, against their goals.

Picking: a ranking of 10,000,000 images (10,000 videos of 1,000 frames,
scores a random walk along each video, as near frames look alike) picked
with --per video:20 --spacing frame:30 through Ranking.pick, as the command
line does: the whole pool, and --top 2,000; then each constraint alone.
Goal: at most 2 s for 10^7 images with --per and --spacing.

Report: 100 picked images, 1280 x 720 JPEG files with 40 detections each,
drawn by write_report from local files (goal: at most 5 s), from an S3
server on this machine (moto's, if installed; the time is reported), and
its peak memory at 100 and at 400 images, which should stay flat.

Every way is repeated and interleaved with the others; the median is
reported with its range, in wall time and CPU time (on a loaded machine
CPU time is the steadier), as measured in this process.

Environment:
  PICKING_BENCH_IMAGES=n    images ranked (default 10,000,000)
  PICKING_BENCH_REPEATS=r   runs of each way (default 5)
"""

from __future__ import annotations

import os
import resource
import socket
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import kiv_rank

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "picking_bench"
SEED = 20250301
FRAMES = 1000
PICK_GOAL, REPORT_GOAL = 2.0, 5.0
BIN = Path(sys.executable).parent


def video_ranking(n_images: int) -> kiv_rank.Ranking:
    """A ranking as kiv-rank makes it, with the video and frame of each image kept."""
    rng = np.random.default_rng(SEED)
    videos = n_images // FRAMES
    walk = np.cumsum(rng.normal(size=(videos, FRAMES)), axis=1) * 0.05 + rng.normal(size=(videos, 1))
    scores = (walk.ravel() + rng.normal(size=n_images) * 0.3).astype(np.float32)
    order = np.argsort(-scores, kind="stable")
    video = pa.DictionaryArray.from_arrays(pa.array(order // FRAMES, pa.int32()),
                                           pa.array([f"video_{v:05d}" for v in range(videos)]))
    table = pa.table({"rank": np.arange(1, n_images + 1), "image": order, "score": scores[order],
                      "detections": np.full(n_images, 4), "error": pa.nulls(n_images, pa.string()),
                      "video": video, "frame": (order % FRAMES).astype(np.int64)})
    return kiv_rank.Ranking(table, 4 * n_images, 0.0)


def timed(work: Callable[[], object]) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    work()
    return time.perf_counter() - wall, time.process_time() - cpu


def run_interleaved(ways: dict[str, Callable[[], object]], repeats: int) -> dict[str, list[tuple[float, float]]]:
    runs: dict[str, list[tuple[float, float]]] = {name: [] for name in ways}
    for _ in range(repeats):
        for name, work in ways.items():
            runs[name].append(timed(work))
    return runs


def show(runs: dict[str, list[tuple[float, float]]], goal: float | None, goal_of: set[str]) -> None:
    print(f"{'':<34}{'wall s':>8}{'range':>14}{'cpu s':>8}{'range':>14}")
    for name, measured in runs.items():
        wall, cpu = np.array(measured).T
        verdict = ""
        if goal is not None and name in goal_of:
            verdict = f"  goal <= {goal:g} s: {'met' if np.median(wall) <= goal else 'MISSED'}"
        print(f"{name:<34}{np.median(wall):>8.2f}{f'{wall.min():.2f}-{wall.max():.2f}':>14}"
              f"{np.median(cpu):>8.2f}{f'{cpu.min():.2f}-{cpu.max():.2f}':>14}{verdict}")


def picture_pool(count: int) -> Path:
    """count JPEG files (1280 x 720) and a pool of 40 detections each, cached."""
    from PIL import Image, ImageDraw

    folder = CACHE / f"pictures-{count}"
    if (folder / "pool.parquet").exists():
        return folder
    rng = np.random.default_rng(SEED)
    (folder / "images").mkdir(parents=True, exist_ok=True)
    rows: dict[str, list] = {name: [] for name in ("image", "x_min", "y_min", "x_max", "y_max",
                                                   "class_probabilities", "uncertainty", "scale")}
    for number in range(count):
        key = f"photo_{number:04d}.jpg"
        picture = Image.fromarray(rng.integers(60, 200, (90, 160, 3), dtype=np.uint8)).resize((1280, 720))
        draw = ImageDraw.Draw(picture)
        corners = rng.uniform([0, 0], [1100, 560], (40, 2))
        sizes = rng.uniform(20, 160, (40, 2))
        for corner, size in zip(corners, sizes):
            draw.rectangle([*corner, *(corner + size)], outline=(255, 255, 255), width=2)
        picture.save(folder / "images" / key, quality=90)
        for corner, size in zip(corners, sizes):
            for name, value in zip(("x_min", "y_min", "x_max", "y_max"), (*corner, *(corner + size))):
                rows[name].append(float(value))
            rows["image"].append(key)
            rows["class_probabilities"].append(rng.dirichlet(np.ones(5)).tolist())
            rows["uncertainty"].append(float(rng.uniform()))
            rows["scale"].append(int(rng.integers(0, 3)))
    pq.write_table(pa.table(rows), folder / "pool.parquet")
    return folder


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def s3_images(folder: Path) -> tuple[subprocess.Popen, str] | None:
    """moto's server with the images under s3://pictures/, and the endpoint; None without moto."""
    if not (BIN / "moto_server").exists():
        return None
    from pyarrow import fs

    port = free_port()
    server = subprocess.Popen([BIN / "moto_server", "-H", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while True:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                break
        if time.monotonic() > deadline:
            raise RuntimeError("moto_server did not start")
        time.sleep(0.1)
    endpoint = f"http://127.0.0.1:{port}"
    s3 = fs.S3FileSystem(endpoint_override=endpoint, access_key="bench", secret_key="bench", region="us-east-1",
                         allow_bucket_creation=True)
    s3.create_dir("pictures")
    fs.copy_files(str(folder / "images"), "pictures", destination_filesystem=s3)
    return server, endpoint


def report_memory(folder: Path, shown: int) -> float:
    """Peak memory (MiB) of a fresh process that ranks the pool and writes a report of `shown` images."""
    # VmHWM, not ru_maxrss: Linux carries the latter over from the parent across exec.
    script = ("import sys, kiv_rank; r = kiv_rank.rank_files([sys.argv[1]], workers=1); "
              "kiv_rank.write_report(r, sys.argv[2], images=sys.argv[3], shown=int(sys.argv[4])); "
              "print(next(l for l in open('/proc/self/status') if l.startswith('VmHWM')).split()[1])")
    out = subprocess.run([sys.executable, "-c", script, str(folder / "pool.parquet"), str(CACHE / "memory.html"),
                          str(folder / "images"), str(shown)], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1]) / 1024


def bench_picking(ranking: kiv_rank.Ranking, repeats: int) -> None:
    per, spacing = {"video": 20}, ("frame", 30)
    ways = {
        "--per video:20 --spacing frame:30": lambda: ranking.pick(per=per, spacing=spacing),
        "  the same, --top 2000": lambda: ranking.pick(2000, per=per, spacing=spacing),
        "--per video:20": lambda: ranking.pick(per=per),
        "--spacing frame:30": lambda: ranking.pick(spacing=spacing),
        "--top 2000 alone": lambda: ranking.pick(2000),
    }
    batch = ranking.pick(per=per, spacing=spacing)
    print(f"  the batch: {batch.summary()}")
    show(run_interleaved(ways, repeats), PICK_GOAL, {"--per video:20 --spacing frame:30", "  the same, --top 2000"})


def bench_report(repeats: int) -> None:
    folder = picture_pool(400)
    pictures = kiv_rank.rank_files([folder / "pool.parquet"], workers=1)
    print(f"\nreport of 100 images (1280 x 720 JPEG, 40 detections each), {repeats} interleaved runs each")
    ways = {"local files": lambda: kiv_rank.write_report(pictures, CACHE / "local.html", images=folder / "images")}
    started = s3_images(folder)
    if started is not None:
        server, endpoint = started
        os.environ.update({"AWS_ENDPOINT_URL": endpoint, "AWS_ACCESS_KEY_ID": "bench",
                           "AWS_SECRET_ACCESS_KEY": "bench", "AWS_REGION": "us-east-1"})
        ways["S3 (moto on this machine)"] = lambda: kiv_rank.write_report(pictures, CACHE / "s3.html",
                                                                         images="s3://pictures/")
    try:
        show(run_interleaved(ways, repeats), REPORT_GOAL, {"local files"})
    finally:
        if started is not None:
            server.terminate()
            server.wait()
    small, large = report_memory(folder, 100), report_memory(folder, 400)
    print(f"peak memory of rank + report: {small:.0f} MiB at 100 images, {large:.0f} MiB at 400 "
          f"({large - small:+.0f} MiB)")
    print(f"this process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB peak")


def main() -> int:
    n_images = int(os.environ.get("PICKING_BENCH_IMAGES", 10_000_000))
    repeats = int(os.environ.get("PICKING_BENCH_REPEATS", 5))
    CACHE.mkdir(parents=True, exist_ok=True)
    print(f"picking {n_images:,} images ({n_images // FRAMES:,} videos of {FRAMES:,} frames), {repeats} "
          f"interleaved runs each; load average {os.getloadavg()[0]:.1f}")
    bench_picking(video_ranking(n_images), repeats)
    bench_report(repeats)
    return 0


if __name__ == "__main__":
    sys.exit(main())
