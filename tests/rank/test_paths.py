"""What a run reads: every file under a searched directory or none, paths as
local names or file:// URIs."""

import os
import shutil
import subprocess

import pyarrow.parquet as pq
import pytest

from conftest import KIV_RANK, make_images, table_of


def as_any_user():
    """The command's prefix that makes it meet permissions as any user does:
    root keeps its uid but loses the capabilities that read past them."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("root reads past permissions, and setpriv (util-linux) is missing to drop that")
    prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-all"]
    probe = subprocess.run([*prefix, "true"], capture_output=True)
    if probe.returncode:
        pytest.skip(f"cannot drop root's capabilities here: {probe.stderr.decode().strip()}")
    return prefix


def pool_of_three(tmp_path):
    """pool/a.parquet and pool/b.parquet, and pool/sub/c.parquet: ten images each."""
    table = table_of(make_images(seed=20, n_images=30))
    ends = [0, *(table.column("image").to_pylist().index(f"img_{i:03d}.jpg") for i in (10, 20)), table.num_rows]
    (tmp_path / "pool" / "sub").mkdir(parents=True)
    for name, start, end in zip(("a.parquet", "b.parquet", "sub/c.parquet"), ends, ends[1:]):
        pq.write_table(table.slice(start, end - start), tmp_path / "pool" / name)


def symlinked_elsewhere(pool):
    pool.parent.joinpath("elsewhere").mkdir()
    (pool / "sub").rename(pool.parent / "elsewhere" / "sub")
    (pool / "sub").symlink_to("../elsewhere/sub")


def reached_twice(pool):
    symlinked_elsewhere(pool)
    (pool / "twin").symlink_to("../elsewhere/sub")


@pytest.mark.parametrize("change, args, status, told", [
    # Symlinked directories are searched like real ones, each real one once.
    (symlinked_elsewhere, ["pool"], 0, "30 images scored"),
    (reached_twice, ["pool"], 0, "30 images scored"),
    (lambda pool: (pool / "sub" / "up").symlink_to(".."), ["pool"], 2,
     "pool/sub/up: a symlink loop: it leads back to pool"),
    # What cannot be read is told, not left out.
    (lambda pool: (pool / "sub").chmod(0), ["pool"], 2, "pool/sub: cannot read this directory: Permission denied"),
    (lambda pool: pool.chmod(0), ["pool"], 2, "pool: cannot read this directory: Permission denied"),
    (lambda pool: (pool / "sub" / "c.parquet").chmod(0), ["pool"], 2, "Permission denied"),
    (lambda pool: (pool / "gone.parquet").symlink_to("missing.parquet"), ["pool"], 2,
     "pool/gone.parquet: no such file or directory (a symlink to missing.parquet)"),
    (lambda pool: (pool / "day=3").symlink_to("/nonexistent/day=3"), ["pool"], 2,
     "pool/day=3: no such file or directory"),
    # Names never read stay out of it, readable or not.
    (lambda pool: [(pool / "_tmp").mkdir(mode=0), (pool / "notes.txt").symlink_to("missing.txt")], ["pool"], 0,
     "30 images scored"),
    # An empty file is JSON Lines with no rows.
    (lambda pool: [(pool / "empty.jsonl").touch(), (pool / "blank.jsonl").write_text("\n\n")], ["pool"], 0,
     "30 images scored"),
    # A file URI is the local path it names.
    (None, ["file://{tmp}/pool"], 0, "30 images scored"),
    (None, ["file://localhost{tmp}/pool/sub/c.parquet", "--out", "file://{tmp}/ranking.csv"], 0, "10 images scored"),
    (None, ["file://pool"], 2, "file://pool: a file URI names an absolute local path"),
], ids=["symlinked-directory", "directory-reached-twice", "symlink-loop", "unreadable-subdirectory",
        "unreadable-directory", "unreadable-file", "dangling-symlink", "dangling-directory-symlink",
        "names-never-read", "empty-jsonl", "file-uri-directory", "file-uri-file-and-out", "relative-file-uri"])
def test_searched_directory_is_read_whole_or_not_at_all(tmp_path, change, args, status, told):
    pool_of_three(tmp_path)
    if change is not None:
        change(tmp_path / "pool")
    args = [arg.format(tmp=tmp_path) for arg in args]
    if "--out" not in args:
        args += ["--out", "ranking.csv"]
    try:
        result = subprocess.run([*as_any_user(), KIV_RANK, *args, "--workers", "1"], capture_output=True, text=True,
                                cwd=tmp_path, timeout=120)
    finally:
        for folder in (tmp_path / "pool", tmp_path / "pool" / "sub"):
            folder.chmod(0o755)
    assert result.returncode == status and told in result.stderr, result.stderr
    if status == 2:
        assert result.stderr.count("\n") == 1, result.stderr
    assert (tmp_path / "ranking.csv").exists() == (status == 0)
