"""kiv-rank as a Unix tool: never over its input, quiet on a closed pipe,
every process gone on a signal, failures told briefly with their cause."""

import fcntl
import json
import os
import pty
import re
import resource
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from conftest import KIV_RANK, make_images, read_ranking, table_of, write_jsonl


def many_images(n_images, rows_per_image=1, seed=0):
    """A pool of n_images built with NumPy alone: quick at a million rows."""
    rng = np.random.default_rng(seed)
    rows = n_images * rows_per_image
    corner = rng.uniform(0, 500, (rows, 2))
    probs = rng.dirichlet(np.ones(3), rows).astype(np.float32)
    return pa.table({
        "image": np.repeat(np.arange(n_images), rows_per_image),
        "x_min": corner[:, 0], "y_min": corner[:, 1], "x_max": corner[:, 0] + 20, "y_max": corner[:, 1] + 20,
        "class_probabilities": pa.FixedSizeListArray.from_arrays(pa.array(probs.ravel()), 3),
        "uncertainty": rng.uniform(0, 1, rows).astype(np.float32),
        "scale": rng.integers(0, 3, rows),
    })


@pytest.mark.parametrize("spelling", ["same", "dotdot", "symlink", "hardlink"])
def test_output_naming_an_input_is_refused(kiv_rank, tmp_path, spelling):
    (tmp_path / "sub").mkdir()
    pq.write_table(table_of(make_images(seed=1, n_images=3)), tmp_path / "pool.parquet")
    before = (tmp_path / "pool.parquet").read_bytes()
    out = {"same": "pool.parquet", "dotdot": "sub/../pool.parquet", "symlink": "link.parquet",
           "hardlink": "hard.parquet"}[spelling]
    if spelling == "symlink":
        (tmp_path / out).symlink_to("pool.parquet")
    if spelling == "hardlink":
        os.link(tmp_path / "pool.parquet", tmp_path / out)
    result = kiv_rank("pool.parquet", "--out", out)
    assert result.returncode == 2 and result.stderr.count("\n") == 1, result.stderr
    assert "is an input of this run" in result.stderr
    assert (tmp_path / "pool.parquet").read_bytes() == before


@pytest.mark.parametrize("suffix", [".parquet", ".jsonl"])
def test_own_ranking_in_an_input_directory_is_not_read_back(kiv_rank, tmp_path, suffix):
    (tmp_path / "pool").mkdir()
    pq.write_table(table_of(make_images(seed=2, n_images=5)), tmp_path / "pool" / "part.parquet")
    first = kiv_rank("pool", "--out", f"pool/ranking{suffix}")
    second = kiv_rank("pool", "--out", f"pool/again{suffix}")
    assert (first.returncode, second.returncode) == (0, 0), second.stderr
    assert "5 images scored" in second.stderr
    assert (tmp_path / "pool" / f"ranking{suffix}").read_bytes() == (tmp_path / "pool" / f"again{suffix}").read_bytes()


def test_one_file_under_several_names_is_read_once(kiv_rank, tmp_path):
    (tmp_path / "sub").mkdir()
    pq.write_table(table_of(make_images(seed=3, n_images=4)), tmp_path / "pool.parquet")
    (tmp_path / "sub" / "link.parquet").symlink_to("../pool.parquet")
    once = kiv_rank("pool.parquet", "--out", "once.csv")
    thrice = kiv_rank("pool.parquet", "./sub/../pool.parquet", "sub", "--out", "thrice.csv")
    assert thrice.returncode == 0, thrice.stderr
    assert (tmp_path / "once.csv").read_text() == (tmp_path / "thrice.csv").read_text()


@pytest.mark.parametrize("option, path, why", [
    ("--out", "/proc/ranking.csv", "cannot write there: "), ("--plot", "/proc/scores.png", "cannot write there: "),
    ("--failure-log", "/proc/failures.txt", "cannot write there: "),
    ("--out", "pool.parquet/ranking.csv", "not a directory: pool.parquet\n"),
    ("--plot", "pool.parquet/sub/scores.png", "not a directory: pool.parquet\n"),
    ("--out", "missing/sub/ranking.csv", "no such directory: missing/sub\n"),
])
def test_unwritable_output_is_found_before_reading(kiv_rank, tmp_path, option, path, why):
    (tmp_path / "pool.parquet").write_bytes(b"not parquet: reading it would fail otherwise")
    result = kiv_rank("pool.parquet", "--out", "ranking.csv", option, path)
    assert result.returncode == 2 and result.stderr.count("\n") == 1, result.stderr
    assert result.stderr.startswith(f"kiv-rank: {path}: {why}")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pool.parquet"]


def test_existing_output_keeps_its_mode_and_symlinks_are_written_through(kiv_rank, tmp_path):
    pq.write_table(table_of(make_images(seed=4, n_images=3)), tmp_path / "pool.parquet")
    (tmp_path / "target.csv").write_text("old")
    (tmp_path / "target.csv").chmod(0o640)
    (tmp_path / "link.csv").symlink_to("target.csv")
    assert kiv_rank("pool.parquet", "--out", "link.csv").returncode == 0
    assert (tmp_path / "link.csv").is_symlink()
    assert (tmp_path / "target.csv").read_text().startswith('"rank"')
    assert (tmp_path / "target.csv").stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("unnamed", [True, False])  # where files have no name first, and where they cannot
def test_staged_files_appear_together_or_not_at_all(tmp_path, monkeypatch, unnamed):
    from kiv_rank import outputs
    from kiv_rank.outputs import staging

    if not unnamed:
        monkeypatch.setattr(outputs, "_unnamed_file", lambda folder: None)
    (tmp_path / "old.csv").write_text("old")
    (tmp_path / "old.csv").chmod(0o640)
    with pytest.raises(ValueError), staging() as stage:
        with stage.file(tmp_path / "old.csv") as out:
            out.write(b"half")
        raise ValueError("stopped before the second file")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.csv"]
    with staging() as stage:
        for name in ("old.csv", "new.csv"):
            with stage.file(tmp_path / name) as out:
                out.write(name.encode())
        assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith(".")) == ["old.csv"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.csv", "old.csv"]
    assert [(tmp_path / name).read_text() for name in ("old.csv", "new.csv")] == ["old.csv", "new.csv"]
    umask = os.umask(0)
    os.umask(umask)
    assert [(tmp_path / name).stat().st_mode & 0o777 for name in ("old.csv", "new.csv")] == [0o640, 0o666 & ~umask]


def test_closed_pipe_stops_quietly(tmp_path):
    pq.write_table(many_images(20_000), tmp_path / "pool.parquet")
    with subprocess.Popen([KIV_RANK, "pool.parquet", "--quiet"], cwd=tmp_path, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as run:
        assert run.stdout.read(100)
        run.stdout.close()  # a ranking of 20,000 rows is larger than any pipe buffer
        status, stderr = run.wait(timeout=60), run.stderr.read().decode()
    assert (status, stderr) == (128 + signal.SIGPIPE, "")


def _streams(limit=None, closed=()):
    """What a child does before it runs: a cap on the size of any file it
    writes (EFBIG beyond it, as a full disk gives ENOSPC), standard streams closed."""

    def prepare():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        for fd in closed:
            os.close(fd)

    return prepare


@pytest.mark.parametrize("images, options, prepare, stdout, told", [
    (5_000, ["--out", "ranking.csv"], _streams(limit=64 << 10), None, "ranking.csv: cannot write it: File too large"),
    # The ranking fits, the plot does not: neither appears.
    (3, ["--out", "ranking.csv", "--plot", "scores.png"], _streams(limit=16 << 10), None,
     "scores.png: cannot write it: File too large"),
    (5_000, [], _streams(), "/dev/full", "standard output: cannot write it: No space left on device"),
    (3, [], _streams(closed=[1]), None, "standard output: cannot write it: Bad file descriptor"),
], ids=["out-too-large", "plot-too-large", "stdout-full", "stdout-closed"])
def test_a_write_that_fails_is_status_2_and_leaves_everything_as_it_was(tmp_path, images, options, prepare, stdout,
                                                                         told):
    if "--plot" in options:
        pytest.importorskip("matplotlib.font_manager")  # its font cache made here, where files may grow
    pq.write_table(many_images(images), tmp_path / "pool.parquet")
    (tmp_path / "ranking.csv").write_text("the last run's ranking\n")
    with open(stdout or os.devnull, "wb") as out:
        result = subprocess.run([KIV_RANK, "pool.parquet", "--workers", "1", *options], cwd=tmp_path, stdout=out,
                                stderr=subprocess.PIPE, text=True, timeout=120, preexec_fn=prepare)
    assert (result.returncode, result.stderr) == (2, f"kiv-rank: {told}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pool.parquet", "ranking.csv"]
    assert (tmp_path / "ranking.csv").read_text() == "the last run's ranking\n"


def test_a_full_filesystem_is_status_2_and_leaves_the_last_ranking(tmp_path):
    """ENOSPC itself, on a small tmpfs mounted where only this run sees it."""
    (tmp_path / "full").mkdir()
    mount = ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs -o size=64k kiv-rank-test "$0" && exec "$@"', "full"]
    probe = subprocess.run([*mount, "true"], cwd=tmp_path, capture_output=True, text=True)
    if probe.returncode:
        pytest.skip(f"cannot mount a tmpfs here: {probe.stderr.strip()}")
    pq.write_table(many_images(5_000), tmp_path / "pool.parquet")
    script = ('printf "the last run\'s ranking" > full/ranking.csv; "$@" 2>&1; echo "status $?"; ls -A full; '
              'cat full/ranking.csv')
    seen = subprocess.run([*mount, "sh", "-c", script, "sh", KIV_RANK, "pool.parquet", "--workers", "1", "--out",
                           "full/ranking.csv"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert seen.stdout == ("kiv-rank: full/ranking.csv: cannot write it: No space left on device\nstatus 2\n"
                           "ranking.csv\nthe last run's ranking"), seen.stderr


@pytest.mark.parametrize("prepare, stderr, failing", [
    (_streams(closed=[2]), None, False), (_streams(), "/dev/full", False), (_streams(), "/dev/full", True),
    (_streams(closed=[1]), None, False),
], ids=["stderr-closed", "stderr-full", "stderr-full-image-failed", "stdout-closed"])
def test_a_stream_closed_or_full_but_not_written_to_changes_nothing(kiv_rank, tmp_path, prepare, stderr, failing):
    if failing:
        failure_causes_pool(tmp_path)
    else:
        pq.write_table(table_of(make_images(seed=21, n_images=5)), tmp_path / "pool.parquet")
    expected = kiv_rank("pool.parquet", "--workers", "1", "--out", "expected.csv")
    assert expected.returncode == int(failing)
    with open(stderr or os.devnull, "wb") as err:
        status = subprocess.run([KIV_RANK, "pool.parquet", "--workers", "1", "--out", "ranking.csv"], cwd=tmp_path,
                                stdout=subprocess.DEVNULL, stderr=err, timeout=120, preexec_fn=prepare).returncode
    assert status == expected.returncode
    assert (tmp_path / "ranking.csv").read_text() == (tmp_path / "expected.csv").read_text()


def test_the_terminal_shows_each_step(tmp_path):
    pq.write_table(many_images(20_000), tmp_path / "pool.parquet")
    terminal, screen_end = pty.openpty()
    fcntl.ioctl(screen_end, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    with subprocess.Popen([KIV_RANK, "pool.parquet", "--workers", "1", "--out", "ranking.csv"], cwd=tmp_path,
                          stdout=subprocess.DEVNULL, stderr=screen_end) as run:
        os.close(screen_end)
        screen = b""
        while chunk := _read_terminal(terminal):
            screen += chunk
        status = run.wait(timeout=60)
    os.close(terminal)
    last = [line.rsplit("\r", 1)[-1] for line in screen.decode().split("\r\n")[:-1]]
    assert status == 0, screen
    assert [line.split(":")[0] for line in last] == ["reading keys", "scoring", "sorting 20,000 images",
                                                     "writing ranking.csv", "kiv-rank"], last
    assert re.search(r"reading keys: 100%.* 20\.0k/20\.0k \[.*row/s\]", last[0]), last[0]
    assert re.search(r"scoring: 100%.* 20\.0k/20\.0k \[.*img/s\]", last[1]), last[1]
    assert re.fullmatch(r"sorting 20,000 images: \d\d:\d\d", last[2]), last[2]
    assert re.fullmatch(r"writing ranking.csv: \d\d:\d\d", last[3]), last[3]


def _read_terminal(fd):
    try:
        return os.read(fd, 1 << 16)
    except OSError:  # EIO: every writer has closed it
        return b""


def _group(pgid):
    """The group's live processes: a zombie has ended, and waits only for init to reap it."""
    listing = subprocess.run(["ps", "-o", "pid=,stat=", "-g", str(pgid)], capture_output=True, text=True).stdout
    return [pid for pid, state in map(str.split, listing.splitlines()) if not state.startswith("Z")]


def _end_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _scoring(pgid, processes):
    """Whether the run has its processes, and has used more CPU time than its start-up takes."""
    group, ticks = _group(pgid), 0
    for pid in group:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                ticks += sum(map(int, stat.read().rsplit(")", 1)[1].split()[11:13]))
        except FileNotFoundError:
            pass
    return len(group) >= processes and ticks / os.sysconf("SC_CLK_TCK") > 1


def _shared_memory(pids):
    names = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/maps") as maps:
                names |= {line.split()[-1] for line in maps if "/dev/shm/" in line}
        except FileNotFoundError:
            pass
    return names


@pytest.fixture(scope="module")
def long_pool(tmp_path_factory):
    """Seconds of work: a signal lands mid-run."""
    path = tmp_path_factory.mktemp("long") / "pool.parquet"
    pq.write_table(many_images(160_000, rows_per_image=50), path)
    return path


@pytest.mark.parametrize("options, processes, signum, to_group", [
    (["--workers", "2"], 1, signal.SIGTERM, False),  # what `timeout`, systemd and Kubernetes send
    (["--workers", "2"], 1, signal.SIGHUP, False),  # the terminal closed, an ssh session dropped
    (["--workers", "2"], 1, signal.SIGINT, True),  # Ctrl-C on a terminal
    (["--workers", "2"], 1, signal.SIGKILL, False),  # what the OOM killer sends
    (["--dask", "local", "--workers", "2"], 3, signal.SIGKILL, False),  # the run and the cluster's two workers
    (["--dask", "local", "--workers", "2"], 3, signal.SIGINT, True),  # the cluster's workers get Ctrl-C too
])
def test_a_run_stopped_mid_way_leaves_nothing_behind(tmp_path, long_pool, options, processes, signum, to_group):
    if "--dask" in options:
        pytest.importorskip("distributed")
    (tmp_path / "pool.parquet").symlink_to(long_pool)
    with subprocess.Popen([KIV_RANK, "pool.parquet", *options, "--out", "ranking.csv"], cwd=tmp_path,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True) as run:
        try:
            deadline = time.monotonic() + 60
            while not _scoring(run.pid, processes) and run.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            assert run.poll() is None, "the run ended before it could be stopped"
            shared = _shared_memory(_group(run.pid))
            (os.killpg if to_group else os.kill)(run.pid, signum)
            status = run.wait(timeout=30)
            stopped = time.monotonic()
            while _group(run.pid) and time.monotonic() < stopped + 15:
                time.sleep(0.05)
            assert _group(run.pid) == []
            assert [name for name in shared if os.path.exists(name)] == []
            told = run.stderr.read().decode()
            if signum == signal.SIGKILL:
                assert status == -signum
            else:
                assert (status, told) == (128 + signum, f"kiv-rank: stopped by {signal.Signals(signum).name}; "
                                                        "nothing written\n")
        finally:
            _end_group(run.pid)  # whatever the outcome, nothing of the run outlives the test
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pool.parquet"]


@pytest.mark.skipif(sys.platform != "linux", reason="files without a name are Linux's")
@pytest.mark.parametrize("existing", [False, True])
def test_a_run_killed_while_writing_leaves_no_file_behind(tmp_path, existing):
    """Killed with outputs complete but not yet named (SIGKILL gives no chance to clean up)."""
    if existing:
        (tmp_path / "ranking.csv").write_text("the last round's ranking\n")
    script = textwrap.dedent(f"""
        import os, signal
        from kiv_rank.outputs import staging
        with staging() as stage:
            for name in ("ranking.csv", "batch.jsonl"):
                with stage.file({str(tmp_path)!r} + "/" + name) as out:
                    out.write(b"rank,image\\n" * 100_000)
            os.kill(os.getpid(), signal.SIGKILL)
    """)
    assert subprocess.run([sys.executable, "-c", script]).returncode == -signal.SIGKILL
    assert sorted(p.name for p in tmp_path.iterdir()) == (["ranking.csv"] if existing else [])
    if existing:
        assert (tmp_path / "ranking.csv").read_text() == "the last round's ranking\n"


@pytest.mark.parametrize("options, processes", [
    (["--workers", "2"], 1),
    (["--dask", "local", "--workers", "2"], 3),  # the cluster's workers keep it ignored too
])
def test_a_hangup_the_run_was_started_ignoring_does_not_stop_it(tmp_path, long_pool, options, processes):
    """As under nohup: the terminal closes mid-run, and the ranking is written."""
    if "--dask" in options:
        pytest.importorskip("distributed")
    (tmp_path / "pool.parquet").symlink_to(long_pool)
    with subprocess.Popen([KIV_RANK, "pool.parquet", *options, "--out", "ranking.csv"], cwd=tmp_path,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True,
                          preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) as run:
        try:
            deadline = time.monotonic() + 60
            while not _scoring(run.pid, processes) and run.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            assert run.poll() is None, "the run ended before the hangup"
            os.killpg(run.pid, signal.SIGHUP)
            assert run.wait(timeout=120) == 0, run.stderr.read().decode()
        finally:
            _end_group(run.pid)
    assert len(read_ranking(tmp_path / "ranking.csv")[0]) == 160_000


def failure_causes_pool(tmp_path):
    images = make_images(seed=6, n_images=8)
    images[1][2][2, 0] = np.nan  # a NaN among a detection's probabilities
    images[3][3][1] = np.nan  # a NaN uncertainty, with several scales
    images[3][4][:2] = [0, 1]
    table = table_of(images)
    # An image whose detections have no classes.
    probs = table.column("class_probabilities").to_pylist()
    keys = table.column("image").to_pylist()
    probs = [[] if key == "img_005.jpg" else row for key, row in zip(keys, probs)]
    table = table.set_column(5, "class_probabilities", pa.array(probs, pa.list_(pa.float32())))
    pq.write_table(table, tmp_path / "pool.parquet")


def test_failures_are_brief_and_say_their_cause(kiv_rank, tmp_path, monkeypatch):
    failure_causes_pool(tmp_path)
    monkeypatch.setenv("RUST_BACKTRACE", "1")
    result = kiv_rank("pool.parquet", "--top", "2", "--out", "ranking.csv", "--failures", "failed.jsonl",
                      "--failure-log", "failures.txt")
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 4 and lines[-1].startswith("kiv-rank: 5 images scored, 3 failed (never picked"), \
        result.stderr
    _, rows = read_ranking(tmp_path / "ranking.csv")
    assert len(rows) == 2 and all(row["error"] != row["error"] for row in rows)  # NaN: no failure in the batch
    failed = [json.loads(line) for line in (tmp_path / "failed.jsonl").read_text().splitlines()]
    assert [sorted(row) for row in failed] == [["detections", "error", "image"]] * 3
    causes = {row["image"]: row["error"] for row in failed}
    assert causes.keys() == {"img_001.jpg", "img_003.jpg", "img_005.jpg"}
    assert "detection 2 has a NaN among" in causes["img_001.jpg"]
    assert "detection 1 (scale 1) has a NaN uncertainty" in causes["img_003.jpg"]
    assert "no class probabilities" in causes["img_005.jpg"]
    assert all(cause.startswith("PanicException: ") for cause in causes.values())
    assert (tmp_path / "failures.txt").read_text().count("panicked") == 3

    fail_fast = kiv_rank("pool.parquet", "--fail-fast", "--workers", "1")
    assert fail_fast.returncode == 1 and fail_fast.stderr.count("\n") == 1, fail_fast.stderr
    assert "image 'img_001.jpg' failed" in fail_fast.stderr and "NaN among" in fail_fast.stderr


def test_jsonl_output_is_strict_json(kiv_rank, tmp_path):
    images = make_images(seed=7, n_images=4)
    for image, value in zip(images, (np.nan, np.inf, -np.inf)):
        image[3][:] = value
        image[4][:] = 0  # one scale: a NaN sum is the score, not a failure
    images[3][2][0, :2] = np.nan
    pq.write_table(table_of(images), tmp_path / "pool.parquet")
    result = kiv_rank("pool.parquet", "--out", "ranking.jsonl")
    assert result.returncode == 1, result.stderr

    def refuse(token):
        raise ValueError(token)

    rows = [json.loads(line, parse_constant=refuse) for line in (tmp_path / "ranking.jsonl").read_text().splitlines()]
    assert {row["image"]: row["score"] for row in rows} == {
        "img_000.jpg": "NaN", "img_001.jpg": "Infinity", "img_002.jpg": "-Infinity", "img_003.jpg": None}


@pytest.mark.parametrize("text, message", [
    ('{"image": "a", oops}', "pool.jsonl: cannot read it as JSON Lines: JSON parse error: "
                             "Missing a name for object member. on line 52"),
    ('{"image": "a"}', "pool.jsonl: line 52 has no value for 'x_min'"),
])
def test_jsonl_faults_name_their_line(kiv_rank, tmp_path, text, message):
    write_jsonl(table_of(make_images(seed=8, n_images=30)), tmp_path / "pool.jsonl")
    lines = (tmp_path / "pool.jsonl").read_text().splitlines()
    lines[50:50] = ["", text]  # a blank line holds no row
    (tmp_path / "pool.jsonl").write_text("\n".join(lines) + "\n")
    result = kiv_rank("pool.jsonl")
    assert (result.returncode, result.stderr) == (2, f"kiv-rank: {message}\n")


def test_script_without_main_guard_runs(tmp_path):
    pq.write_table(table_of(make_images(seed=9, n_images=3)), tmp_path / "pool.parquet")
    (tmp_path / "script.py").write_text(textwrap.dedent("""
        import kiv_rank
        print(kiv_rank.rank_files(["pool.parquet"], workers=1).summary())
    """))
    result = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0 and result.stdout.startswith("3 images scored"), result.stderr
