"""kiv-rank writing a batch: columns of one value per image read with the
keys, exclusions in every form a user has them, and its own outputs left
alone in an input directory."""

import json

import numpy as np
import pyarrow as pa
import pyarrow.compute  # noqa: F401  (pa.compute)
import pyarrow.parquet as pq
import pytest

from kiv_rank import explain_image, rank_files, write_ranking
from conftest import expected_ranking, make_images, read_ranking, table_of

VIDEOS = 4


def video_pool(tmp_path, keys=None, n_images=24, failing=False):
    """Images of four videos, one frame each, two files with an image running across them."""
    images = make_images(seed=8, n_images=n_images, keys=keys)
    if failing:
        images[3][2][0, :2] = np.nan  # a NaN among several probabilities
    table = table_of(images)
    number = {key: i for i, key in enumerate(dict.fromkeys(table.column("image").to_pylist()))}
    images = [number[key] for key in table.column("image").to_pylist()]
    table = table.append_column("video", pa.array([f"v{i % VIDEOS}" for i in images]).dictionary_encode())
    table = table.append_column("frame", pa.array([10 * (i // VIDEOS) for i in images], pa.int32()))
    cut = table.num_rows // 2 + 1
    (tmp_path / "pool").mkdir(exist_ok=True)
    pq.write_table(table.slice(0, cut), tmp_path / "pool" / "a.parquet", row_group_size=50)
    pq.write_table(table.slice(cut), tmp_path / "pool" / "b.parquet", row_group_size=50)
    return table


def test_per_and_spacing_from_the_command_line_are_the_api(kiv_rank, tmp_path):
    table = video_pool(tmp_path)
    result = kiv_rank("pool", "--per", "video:2", "--spacing", "frame:15", "--top", "6", "--out", "batch.jsonl")
    assert result.returncode == 0, result.stderr
    rows = [json.loads(line) for line in (tmp_path / "batch.jsonl").read_text().splitlines()]
    ranking = rank_files([tmp_path / "pool"], keep=["video", "frame"], workers=1)
    batch = ranking.pick(6, per={"video": 2}, spacing=("frame", 15))
    assert [row["image"] for row in rows] == batch.table.column("image").to_pylist()
    assert list(rows[0]) == ["rank", "image", "score", "detections", "error", "objects", "largest_object", "video",
                             "frame"]
    assert f"{len(rows)} picked (of the first {batch.walked}; skipped" in result.stderr
    assert [(key, bits) for key, bits, _ in expected_ranking(table)] == [
        (key, None if score is None else int(np.float32(score).view(np.uint32)))
        for key, score in zip(*(ranking.table.column(c).to_pylist() for c in ("image", "score")))]
    per_video = {}
    for row in rows:
        per_video.setdefault(row["video"], []).append(row["frame"])
    assert all(len(frames) <= 2 and (len(frames) < 2 or abs(frames[0] - frames[1]) >= 15)
               for frames in per_video.values())


@pytest.mark.parametrize("where", ["one file", "across files"])
def test_an_image_whose_rows_disagree_is_an_input_error(kiv_rank, tmp_path, where):
    table = video_pool(tmp_path)
    videos = table.column("video").to_pylist()
    keys = table.column("image").to_pylist()
    # The image that runs across the two files gets a second video in the second, or the first image
    # one in a row of its own.
    cut = table.num_rows // 2 + 1
    row = cut if where == "across files" else 1
    for other in range(row, len(keys) if where == "across files" else row + 1):
        videos[other] = "elsewhere" if keys[other] == keys[row] else videos[other]
    table = table.set_column(table.schema.get_field_index("video"), "video", pa.array(videos))
    pq.write_table(table.slice(0, cut), tmp_path / "pool" / "a.parquet")
    pq.write_table(table.slice(cut), tmp_path / "pool" / "b.parquet")
    result = kiv_rank("pool", "--per", "video:2", "--out", "batch.csv")
    assert result.returncode == 2 and result.stderr.count("\n") == 1, result.stderr
    assert (f"column 'video': image {keys[row]!r} has rows with different values: "
            f"'{videos[row - 1]}' and 'elsewhere'") in result.stderr
    assert (f"pool/{'b' if where == 'across files' else 'a'}.parquet: ") in result.stderr
    assert not (tmp_path / "batch.csv").exists()


def write_listing(path, keys, form):
    if form == "text":
        path.write_text("".join(f"{key}\n" for key in keys) + "\n")
    elif form == "earlier batch":
        write_ranking(pa.table({"rank": range(1, len(keys) + 1), "image": keys}), path)
    elif form == "parquet, renamed key":
        pq.write_table(pa.table({"file": keys, "label": ["cat"] * len(keys)}), path)
    elif form == "jsonl":
        path.write_text("".join(json.dumps({"image": key, "done": True}) + "\n" for key in keys))


@pytest.mark.parametrize("form, name", [("text", "done.txt"), ("earlier batch", "batch1.csv"),
                                        ("parquet, renamed key", "labelled.parquet"), ("jsonl", "done.jsonl")])
@pytest.mark.parametrize("integer_keys", [False, True])
def test_excluded_images_are_never_picked(kiv_rank, tmp_path, form, name, integer_keys):
    keys = [500 + 3 * i for i in range(24)] if integer_keys else None
    table = video_pool(tmp_path, keys)
    ranked = [key for key, *_ in expected_ranking(table)]
    write_listing(tmp_path / name, ranked[1:6:2], form)
    image_column = ["--image-column", "file"] if "renamed" in form else []
    if image_column:  # the pool's key column carries the name the listing has
        for part in ("a", "b"):
            pool = pq.read_table(tmp_path / "pool" / f"{part}.parquet")
            pq.write_table(pool.rename_columns(["file", *pool.column_names[1:]]), tmp_path / "pool" / f"{part}.parquet")
    result = kiv_rank("pool", "--exclude", name, "--top", "4", "--out", "batch.csv", *image_column)
    assert result.returncode == 0, result.stderr
    got, _ = read_ranking(tmp_path / "batch.csv")
    assert [key for key, *_ in got] == [ranked[0], ranked[2], ranked[4], ranked[6]]
    assert "skipped 3 by --exclude" in result.stderr


@pytest.mark.parametrize("contents, message", [
    ("parquet", "keys.parquet: no column 'image' (columns: file, label)"),
    ("missing", "keys.parquet: no such file"),
])
def test_a_listing_without_keys_is_bad_input(kiv_rank, tmp_path, contents, message):
    video_pool(tmp_path)
    if contents == "parquet":
        pq.write_table(pa.table({"file": ["a"], "label": ["cat"]}), tmp_path / "keys.parquet")
    result = kiv_rank("pool", "--exclude", "keys.parquet", "--top", "3", "--out", "batch.csv")
    assert result.returncode == 2 and result.stderr.count("\n") == 1 and message in result.stderr, result.stderr
    assert not (tmp_path / "batch.csv").exists()


def test_an_exclusion_list_is_an_input_and_never_overwritten(kiv_rank, tmp_path):
    video_pool(tmp_path)
    (tmp_path / "batch.csv").write_text("image\nimg_001.jpg\n")
    result = kiv_rank("pool", "--exclude", "batch.csv", "--top", "3", "--out", "batch.csv")
    assert result.returncode == 2 and "batch.csv: is an input of this run" in result.stderr
    assert (tmp_path / "batch.csv").read_text() == "image\nimg_001.jpg\n"


@pytest.mark.parametrize("suffix", [".parquet", ".jsonl"])
def test_own_batches_and_failures_in_an_input_directory_are_not_read_back(kiv_rank, tmp_path, suffix):
    video_pool(tmp_path, failing=True)
    first = kiv_rank("pool", "--per", "video:3", "--out", f"pool/batch{suffix}", "--failures", f"pool/failed{suffix}")
    again = kiv_rank("pool", "--per", "video:3", "--out", f"again{suffix}")
    assert (first.returncode, again.returncode) == (1, 1), again.stderr
    assert "23 images scored, 1 failed" in again.stderr
    assert (tmp_path / "pool" / f"batch{suffix}").read_bytes() == (tmp_path / f"again{suffix}").read_bytes()


@pytest.mark.parametrize("args, message", [
    (["--per", "video"], "argument --per: expected COLUMN:M with M a positive integer, got 'video'"),
    (["--per", "video:0"], "expected COLUMN:M with M a positive integer, got 'video:0'"),
    (["--spacing", "frame:inf"], "argument --spacing: expected COLUMN:D with D a positive number"),
    (["--per", "camera:2"], "pool/a.parquet: no column 'camera' (columns: image, x_min"),
    (["--spacing", "video:3"], "spacing video: column 'video' holds string, not numbers, timestamps or dates"),
    (["--images", "pictures"], "--images and --report-images go with --report"),
    (["--report", "report.pdf"], "report.pdf: the report is an HTML page and its name must end in .html"),
    (["--report", "report.html", "--images", "nowhere"], "nowhere: no such directory (the images' root)"),
])
def test_picking_and_report_usage(kiv_rank, tmp_path, args, message):
    video_pool(tmp_path)
    result = kiv_rank("pool", *args, "--out", "batch.csv")
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert not (tmp_path / "batch.csv").exists()


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".jsonl"])
def test_reasons_in_every_output_format(kiv_rank, tmp_path, suffix):
    table = video_pool(tmp_path, failing=True)
    result = kiv_rank("pool", "--out", f"ranking{suffix}")
    assert result.returncode == 1, result.stderr
    _, rows = read_ranking(tmp_path / f"ranking{suffix}")
    assert list(rows[0]) == ["rank", "image", "score", "detections", "error", "objects", "largest_object"]
    images = {key: table.filter(pa.compute.equal(table.column("image"), key)) for key in table.column("image").unique()
              .to_pylist()}
    for row in rows:
        part = images[row["image"]]
        arrays = (np.stack([part.column(c).to_numpy().astype(np.float32) for c in ("x_min", "y_min", "x_max", "y_max")],
                           axis=1), np.array(part.column("class_probabilities").to_pylist(), np.float32),
                  part.column("uncertainty").to_numpy().astype(np.float32), part.column("scale").to_numpy())
        if isinstance(row["error"], str):  # failed: no reasons
            assert all(row[name] is None or row[name] != row[name] for name in ("objects", "largest_object"))
            continue
        objects = explain_image(*arrays).objects
        assert int(row["objects"]) == len(objects)
        largest = max(o.score for o in objects)
        assert np.float32(row["largest_object"]).view(np.uint32) == np.float32(largest).view(np.uint32)
