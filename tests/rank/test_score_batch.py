"""kiv_rank.score_batch and explain_image, and tables from other libraries:
every form an Arrow table comes in scores as KIV.run scores each image."""

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import kiv_rank
import kiv_rs
from conftest import make_images, table_of


def kiv_scores(table):
    """(key, score bits or the error's start, detections) per image in first-appearance order."""
    keys = table.column("image").to_pylist()
    order = list(dict.fromkeys(keys))
    scorer = kiv_rs.KIV(0.5, 0.05)
    expected = []
    for key in order:
        part = table.filter(pc.equal(table.column("image"), pa.scalar(key, table.schema.field("image").type)))
        boxes = np.stack([part.column(c).to_numpy().astype(np.float32)
                          for c in ("x_min", "y_min", "x_max", "y_max")], axis=1)
        probs = np.array(part.column("class_probabilities").to_pylist(), dtype=np.float32)
        try:
            score = scorer.run(boxes, probs, part.column("uncertainty").to_numpy().astype(np.float32),
                               part.column("scale").to_numpy().astype(np.int64))[0]
            expected.append((key, int(np.float32(score).view(np.uint32)), part.num_rows))
        except BaseException as error:  # the extension's failures derive from BaseException
            expected.append((key, f"{type(error).__name__}: {error}", part.num_rows))
    return expected


def outcomes(result):
    return [(key, error[:error.index(" (cause")] if error and " (cause" in error else error
             if score is None else int(np.float32(score).view(np.uint32)), n)
            for key, score, n, error in zip(*(result.column(c).to_pylist()
                                              for c in ("image", "score", "detections", "error")))]


@pytest.fixture(scope="module")
def pool():
    images = make_images(seed=31, n_images=40)
    images[4][2][1, :2] = [np.nan, 0.1]  # fails: a NaN among class probabilities
    images[9][3][0] = np.nan  # fails: a NaN sum among several scales
    images[9][4][:3] = [0, 1, 2]
    table = table_of(images)
    return table, kiv_scores(table)


def as_stream(table):
    """Batches of 37 rows, so that images lie across batch boundaries."""
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=37))


class CapsuleOnly:
    """An object that offers nothing but the Arrow PyCapsule interface."""

    def __init__(self, data, method):
        self._data, self._method = data, method

    def __getattr__(self, name):
        if name != self._method:
            raise AttributeError(name)
        return getattr(self._data, name)


def polars_frame(table):
    return pytest.importorskip("polars").from_arrow(table)


def duckdb_relation(table):
    duckdb = pytest.importorskip("duckdb")
    connection = duckdb.connect()
    connection.register("pool", table)
    return connection.sql("select * from pool")


def string_view_keys(table):
    return table.set_column(0, "image", table.column("image").cast(pa.string_view()))


def with_lists(table, kind):
    probs = table.column("class_probabilities").combine_chunks()
    values, offsets = probs.flatten(), probs.offsets
    if kind == "large_list":
        lists = pa.LargeListArray.from_arrays(offsets.cast(pa.int64()), values)
    elif kind == "list_view":
        lists = pa.ListViewArray.from_arrays(offsets[:-1], pc.subtract(offsets[1:], offsets[:-1]), values)
    else:  # list_view whose lists lie in reverse order in its values
        n = len(probs)
        reversed_values = pa.concat_arrays([probs[n - 1 - i].values for i in range(n)])
        sizes = pc.subtract(offsets[1:], offsets[:-1]).to_numpy()
        ends = np.cumsum(sizes[::-1])[::-1]
        lists = pa.ListViewArray.from_arrays(pa.array((ends - sizes).astype(np.int32)), pa.array(sizes.astype(np.int32)),
                                             reversed_values)
    return table.set_column(5, "class_probabilities", lists)


FORMS = {
    "table": lambda t: t,
    "record batch": lambda t: t.combine_chunks().to_batches()[0],
    "stream of small batches": as_stream,
    "__arrow_c_stream__ only": lambda t: CapsuleOnly(as_stream(t), "__arrow_c_stream__"),
    "__arrow_c_array__ only": lambda t: CapsuleOnly(t.combine_chunks().to_batches()[0], "__arrow_c_array__"),
    "pandas": lambda t: t.to_pandas(),
    "polars": polars_frame,
    "duckdb": duckdb_relation,
    "string_view keys": string_view_keys,
    "large_string keys": lambda t: t.set_column(0, "image", t.column("image").cast(pa.large_string())),
    "dictionary keys": lambda t: t.set_column(0, "image", t.column("image").dictionary_encode()),
    "large_list": lambda t: with_lists(t, "large_list"),
    "list_view": lambda t: with_lists(t, "list_view"),
    "list_view out of order": lambda t: with_lists(t, "reversed"),
    "float64 columns": lambda t: t.set_column(6, "uncertainty", t.column("uncertainty").cast(pa.float64())),
}


@pytest.mark.parametrize("form", FORMS)
def test_every_form_of_table_scores_as_kiv_run(pool, form):
    table, expected = pool
    result = kiv_rank.score_batch(FORMS[form](table), threads=2)
    assert outcomes(result) == expected
    assert result.column("error")[4].as_py().endswith("(cause: detection 1 has a NaN among 3 class probabilities)") \
        or "NaN among" in result.column("error")[4].as_py()


@pytest.mark.parametrize("form", ["polars", "duckdb", "string_view keys", "list_view out of order",
                                  "__arrow_c_stream__ only"])
def test_rank_table_takes_them_too(pool, form):
    table, _ = pool
    assert kiv_rank.rank_table(FORMS[form](table), workers=1).table.equals(kiv_rank.rank_table(table, workers=1).table)


def test_reason_columns_agree_with_explain_image(pool):
    table, _ = pool
    result = kiv_rank.score_batch(table, reasons=True)
    images = make_images(seed=31, n_images=40)
    for i in (0, 1, 2, 17):
        _, boxes, probs, unc, scales = images[i]
        reasons = kiv_rank.explain_image(boxes, probs, unc, scales)
        assert result.column("objects")[i].as_py() == len(reasons.objects)
        assert result.column("largest_object")[i].as_py() == max(o.score for o in reasons.objects)
        assert result.column("score")[i].as_py() == reasons.score
    assert result.column("objects")[4].as_py() is None and result.column("largest_object")[9].as_py() is None


def test_explain_image_fails_as_kiv_run_does():
    boxes = np.zeros((2, 4), np.float32)
    probs = np.array([[0.5, np.nan], [0.5, 0.5]], np.float32)
    with pytest.raises(BaseException, match="called `Option::unwrap\\(\\)` on a `None` value") as raised:
        kiv_rank.explain_image(boxes, probs, np.ones(2), np.zeros(2, np.int64))
    assert type(raised.value).__name__ == "PanicException"
    with pytest.raises(kiv_rank.InputError, match="do not make N detections"):
        kiv_rank.explain_image(boxes, probs, np.ones(3), np.zeros(2, np.int64))


def test_failure_log_gets_each_report_in_image_order(pool, tmp_path):
    table, _ = pool
    kiv_rank.score_batch(table, failure_log=tmp_path / "failures.txt", threads=3)
    reports = (tmp_path / "failures.txt").read_text()
    assert reports.count("panicked at") == 2
    assert reports.index("src\\lib:32:53") < reports.index("src\\lib:96:45")


@pytest.mark.parametrize("change, message", [
    (lambda t: pa.concat_tables([t.slice(0, 5), t.slice(40, 10), t.slice(5, 3)]),
     "the rows of image 'img_000.jpg' are not together"),
    (lambda t: t.drop_columns(["uncertainty"]), "no column 'uncertainty'"),
    (lambda t: t.set_column(6, "uncertainty", pa.array([None] + [0.5] * (t.num_rows - 1), pa.float32())),
     "column 'uncertainty' has missing values \\(image 'img_000.jpg' first\\)"),
    (lambda t: t.set_column(5, "class_probabilities", pa.array(
        [[0.5, 0.5]] + t.column(5).to_pylist()[1:], pa.list_(pa.float32()))),
     "image 'img_000.jpg' has rows with different numbers of class probabilities"),
])
def test_bad_tables_are_input_errors(pool, change, message):
    table, _ = pool
    with pytest.raises(kiv_rank.InputError, match=message):
        kiv_rank.score_batch(change(table))


def test_a_frame_of_another_kind_is_not_read_as_pandas(pool):
    """A polars frame indexed by column name, as the pandas path does, would fail on the lists."""
    table, expected = pool
    polars = pytest.importorskip("polars")
    frame = polars.from_arrow(table)
    assert outcomes(kiv_rank.score_batch(frame)) == expected
    with pytest.raises(TypeError, match="a list is not a table"):
        kiv_rank.score_batch([1, 2, 3])
