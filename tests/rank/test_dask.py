"""--dask on a scheduler and two workers started as processes of their own,
against the local ranking, byte for byte."""

import http.server
import os
import signal
import socket
import subprocess
import threading
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from conftest import KIV_RANK, make_images, table_of, with_ties, write_jsonl
from servers import BIN, free_port, stop, wait_for
from test_cli import failing_pool, split_interleaved


def write_pool(tmp_path, layout):
    if layout == "failing-nan-inf":
        table = failing_pool(tmp_path)
        boxes = table.column("x_max").to_numpy().copy()
        boxes[-1] = np.inf
        pq.write_table(table.set_column(3, "x_max", pa.array(boxes)), tmp_path / "pool.parquet")
        return
    keys = [10**12 + 3 * i for i in range(40)] if layout == "integer-keys-jsonl" else None
    first, second = split_interleaved(table_of(with_ties(make_images(seed=9, n_images=40, keys=keys))))
    if layout == "integer-keys-jsonl":
        write_jsonl(first, tmp_path / "part-0.jsonl")
        write_jsonl(second, tmp_path / "part-1.jsonl")
    else:
        pq.write_table(first, tmp_path / "part-0.parquet", row_group_size=50)
        pq.write_table(second, tmp_path / "part-1.parquet", row_group_size=50)


@pytest.mark.parametrize("layout, status", [("failing-nan-inf", 1), ("scattered-across-files", 0),
                                            ("integer-keys-jsonl", 0)])
def test_cluster_ranks_as_the_local_run(kiv_rank, tmp_path, dask_cluster, layout, status):
    write_pool(tmp_path, layout)
    for options in ([], ["--fail-fast"]) if status else ([],):
        local = kiv_rank(".", "--workers", "2", "--out", "local.csv", *options)
        # A cluster of its own once.
        addresses = [dask_cluster[0], *(["local"] if layout == "scattered-across-files" else [])]
        for address in addresses:
            remote = kiv_rank(".", "--dask", address, "--workers", "2", "--out", "dask.csv", *options)
            assert local.returncode == remote.returncode == status, remote.stderr
            if status and options:  # the first failure in input order, whichever worker met it
                assert remote.stderr.splitlines()[-1] == local.stderr.splitlines()[-1]
                assert not (tmp_path / "dask.csv").exists()
            else:
                assert (tmp_path / "dask.csv").read_bytes() == (tmp_path / "local.csv").read_bytes()
                # The failed images named as locally, and no report of the extension's.
                assert remote.stderr.splitlines()[:-1] == local.stderr.splitlines()[:-1], remote.stderr
            (tmp_path / "dask.csv").unlink(missing_ok=True)
        (tmp_path / "local.csv").unlink(missing_ok=True)
    # The extension's report of each failing image stays out of the workers' logs.
    assert not any("panicked" in log.read_text() for log in dask_cluster[2].glob("worker-*.log"))


def large_pool(path, images=60_000, per_image=8):
    """Many tasks' worth of rows, made without a loop per image."""
    rng = np.random.default_rng(1)
    rows = images * per_image
    corner = rng.uniform(0, 500, (rows, 2)).astype(np.float32)
    size = rng.uniform(5, 50, (rows, 2)).astype(np.float32)
    probs = rng.dirichlet(np.ones(3), rows).astype(np.float32).reshape(-1)
    pq.write_table(pa.table({
        "image": np.repeat(np.arange(images, dtype=np.int64), per_image),
        "x_min": corner[:, 0], "y_min": corner[:, 1], "x_max": corner[:, 0] + size[:, 0],
        "y_max": corner[:, 1] + size[:, 1],
        "class_probabilities": pa.FixedSizeListArray.from_arrays(pa.array(probs), 3),
        "uncertainty": rng.uniform(0, 1, rows).astype(np.float32),
        "scale": rng.integers(0, 2, rows),
    }), path, row_group_size=16_384)


def test_a_worker_killed_mid_run_changes_nothing(kiv_rank, tmp_path, dask_cluster):
    from distributed import Client

    address, add_worker, _ = dask_cluster
    large_pool(tmp_path / "pool.parquet")
    with Client(address) as client:
        before = set(client.scheduler_info()["workers"])
        extra = add_worker()
        client.wait_for_workers(len(before) + 1, timeout=60)
        (victim,) = set(client.scheduler_info()["workers"]) - before
        run = subprocess.Popen([KIV_RANK, "pool.parquet", "--dask", address, "--quiet", "--out", "dask.csv"],
                               cwd=tmp_path, stderr=subprocess.PIPE, text=True)
        # Killed while it holds a task: the scheduler gives that task to another worker.
        while not client.processing(workers=[victim]).get(victim) and run.poll() is None:
            time.sleep(0.01)
        assert run.poll() is None, "the run ended before the worker got a task"
        os.kill(extra.pid, signal.SIGKILL)
        assert run.wait(120) == 0, run.stderr.read()
        told = run.stderr.read()
        # The summary alone: Dask's warnings of a key rescheduled are not the user's.
        assert told.startswith("kiv-rank: 60,000 images scored") and told.count("\n") == 1, told
    local = kiv_rank("pool.parquet", "--workers", "2", "--out", "local.csv")
    assert local.returncode == 0
    assert (tmp_path / "dask.csv").read_bytes() == (tmp_path / "local.csv").read_bytes()


def test_rank_dask_keeps_nan_per_image(tmp_path, dask_cluster):
    dd = pytest.importorskip("dask.dataframe")
    import dask
    from distributed import Client

    import kiv_rank

    table = failing_pool(tmp_path)
    with dask.config.set({"dataframe.convert-string": False}):  # which would make the lists strings
        frame = dd.from_pandas(table.to_pandas(), npartitions=3)
    with Client(dask_cluster[0]):
        got = kiv_rank.rank_dask(frame)
    expected = kiv_rank.rank_table(table, workers=1)
    assert got.failed == 2
    assert got.table.equals(expected.table)


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def fake_scheduler():
    """Starts a server that is not a Dask scheduler; yields a function that
    returns its address."""
    closing = []

    def start(kind):
        if kind == "refused":
            return f"tcp://127.0.0.1:{free_port()}"
        if kind == "http":  # a dashboard, or any web server
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            closing.append(server.shutdown)
            return f"tcp://127.0.0.1:{server.server_address[1]}"
        listener = socket.create_server(("127.0.0.1", 0))
        closing.append(listener.close)

        def greet():  # garbage at once: read as a message length, it would be 3 EiB
            while True:
                try:
                    peer, _ = listener.accept()
                except OSError:
                    return
                peer.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")
                closing.append(peer.close)

        if kind == "garbage":
            threading.Thread(target=greet, daemon=True).start()
        return f"tcp://127.0.0.1:{listener.getsockname()[1]}"  # "silent": accepted, never answered

    yield start
    for close in closing:
        close()


@pytest.mark.parametrize("kind, timeout, told", [
    ("http", 60, "not a Dask scheduler: it answers HTTP, as a dashboard does"),
    ("refused", 60, "cannot reach the scheduler: Connection refused"),
    ("garbage", 60, "not a Dask scheduler (it answered with something else)"),
    ("silent", 2, "no Dask scheduler answered within 2 s"),
])
def test_an_address_without_a_scheduler_fails_in_one_line(kiv_rank, tmp_path, fake_scheduler, kind, timeout,
                                                           told):
    pytest.importorskip("distributed")
    pq.write_table(table_of(make_images(seed=3, n_images=3)), tmp_path / "pool.parquet")
    address = fake_scheduler(kind)
    # Well before the time-out where there is something to tell.
    result = kiv_rank("pool.parquet", "--dask", address, "--dask-timeout", timeout, timeout=30)
    assert result.returncode == 2 and result.stderr.count("\n") == 1, result.stderr
    assert result.stderr.startswith(f"kiv-rank: --dask {address}: {told}")


def test_a_cluster_that_loses_every_worker_fails_in_one_line(tmp_path):
    """Dask waits for a worker forever; the run gives up after --dask-timeout."""
    pytest.importorskip("distributed")
    from distributed import Client

    large_pool(tmp_path / "pool.parquet")
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    quiet = {"cwd": tmp_path, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    processes = [subprocess.Popen([BIN / "dask", "scheduler", "--host", "127.0.0.1", "--port", str(port),
                                   "--no-dashboard"], **quiet)]
    try:
        processes.append(subprocess.Popen([BIN / "dask", "worker", address, "--nthreads", "1", "--no-nanny",
                                           "--no-dashboard", "--host", "127.0.0.1"], **quiet))
        with Client(address, timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
            run = subprocess.Popen([KIV_RANK, "pool.parquet", "--dask", address, "--dask-timeout", "2", "--quiet"],
                                   cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            wait_for(lambda: any(client.processing().values()), "a task", run)
            processes[1].kill()
            status = run.wait(60)
        assert (status, run.stderr.read()) == (
            2, f"kiv-rank: --dask {address}: the cluster failed: it has had no workers for 2 s\n")
    finally:
        stop(processes)


def test_shuffled_rows_rank_on_the_cluster_as_locally(tmp_path, dask_cluster, monkeypatch):
    """Tasks of two row groups and partitions of a few images, planned here:
    the cluster's workers pack and put together what local threads would."""
    import kiv_rank
    from kiv_rank import partitions, reading, splitting

    for module in (reading, splitting):
        monkeypatch.setattr(module, "PART_ROWS", 30)
    monkeypatch.setattr(partitions, "PARTITION_ROWS", 50)
    table = table_of(with_ties(make_images(seed=23, n_images=40)))
    pq.write_table(table.take(np.random.default_rng(6).permutation(table.num_rows)), tmp_path / "pool.parquet",
                   row_group_size=17)
    local = kiv_rank.rank_files([tmp_path], workers=2)
    assert kiv_rank.rank_dask_files([tmp_path], dask_cluster[0]).table.equals(local.table)
