"""kiv_rank._native, the batch door into the engine: every image of a batch
against KIV.run on the same rows, bit for bit and message for message, on any
number of threads; the reasons of an image against the literal grouping and
sums; and the batches it must refuse before reading a value."""

import datetime
import threading

import numpy as np
import pytest

import kiv_rs
from kiv_rank import _native
from reference import filter_by_score, group_detections, pairwise_distance, row_max, sequential_sum, similarity
from test_differential import clustered_detections, degenerate_detections, nasty_detections, nasty_thresholds

F32 = np.float32


def batch_of(images, box_columns=4):
    """The images side by side as the batch call takes them: boxes (R, box_columns), flat
    probabilities with per-image offsets, image offsets."""
    boxes = np.concatenate([b for b, *_ in images] or [np.zeros((0, box_columns), F32)])
    probs = np.concatenate([p.reshape(-1) for _, p, *_ in images] or [np.zeros(0, F32)])
    counts = [len(s) for *_, s in images]
    widths = [p.shape[1] for _, p, *_ in images]
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    prob_offsets = np.concatenate([[0], np.cumsum(np.multiply(counts, widths))]).astype(np.int64)
    unc = np.concatenate([u for *_, u, _ in images] or [np.zeros(0, F32)])
    scales = np.concatenate([s for *_, s in images] or [np.zeros(0, np.int64)])
    return boxes, probs, prob_offsets, unc, scales, offsets


def even(arrays, box_columns=4):
    """An image of `nasty_detections` as a batch holds one: every array as long as the
    shortest, boxes of `box_columns` columns."""
    boxes, probs, unc, scales = arrays
    n = min(len(boxes), len(probs), len(unc), len(scales))
    boxes = boxes[:n, :box_columns]
    if boxes.shape[1] < box_columns:
        boxes = np.concatenate([boxes, np.zeros((n, box_columns - boxes.shape[1]), F32)], axis=1)
    return (np.ascontiguousarray(boxes, F32), np.ascontiguousarray(probs[:n]), np.ascontiguousarray(unc[:n]),
            np.ascontiguousarray(scales[:n]))


def corpus(seed, n_images=30, box_columns=4):
    rng = np.random.default_rng([19, seed])
    makers = [nasty_detections, degenerate_detections,
              lambda r: list(clustered_detections(r, int(r.integers(0, 12)), int(r.integers(0, 12))))]
    images = [even(makers[int(rng.integers(3))](rng), box_columns) for _ in range(n_images)]
    return images, nasty_thresholds(rng, images[0][0])


def kiv_outcome(iou, score, image):
    try:
        return ("score", F32(kiv_rs.KIV(iou, score).run(*image)[0]).view(np.uint32))
    except BaseException as error:  # the extension's failures derive from BaseException
        return (type(error).__name__, str(error))


def batch_outcomes(iou, score, images, threads, box_columns=4, **options):
    scores, failures, objects, largest = _native.score_batch(*batch_of(images, box_columns), iou, score,
                                                             threads=threads, **options)
    outcomes = [("score", value) for value in np.frombuffer(scores, F32).view(np.uint32)]
    for i, kind, message, report in failures:
        assert np.isnan(np.frombuffer(scores, F32)[i]) and message in report
        outcomes[i] = (kind, message)
    return outcomes, objects, largest


@pytest.mark.parametrize("threads", [1, 2, 3, 4])
@pytest.mark.parametrize("seed", range(6))
def test_every_image_as_kiv_run_scores_it(seed, threads):
    images, (iou, score) = corpus(seed)
    expected = [kiv_outcome(iou, score, image) for image in images]
    got, _, _ = batch_outcomes(iou, score, images, threads, rows_per_thread=1)
    assert got == expected


@pytest.mark.parametrize("box_columns", [0, 3, 6])
def test_boxes_of_any_width_as_kiv_run_takes_them(box_columns):
    images, (iou, score) = corpus(100 + box_columns, n_images=12, box_columns=box_columns)
    got, _, _ = batch_outcomes(iou, score, images, 2, box_columns)
    assert got == [kiv_outcome(iou, score, image) for image in images]


def test_one_failing_image_among_good_ones_fails_alone():
    images, _ = corpus(7, n_images=9)
    images = [image for image in images if kiv_outcome(0.5, 0.05, image)[0] == "score"][:6]
    # A NaN among a detection's class probabilities.
    images[3] = (np.zeros((2, 4), F32), np.array([[0.5, 0.5], [np.nan, 0.5]], F32), np.ones(2, F32),
                 np.zeros(2, np.int64))
    got, objects, largest = batch_outcomes(0.5, 0.05, images, 2, reasons=True, rows_per_thread=1)
    assert [kind for kind, _ in got] == ["score"] * 3 + ["PanicException"] + ["score"] * 2
    assert got[3][1] == "called `Option::unwrap()` on a `None` value"
    assert np.frombuffer(objects, np.int64)[3] == 0 and np.isnan(np.frombuffer(largest, F32)[3])


def test_four_box_columns_score_as_rows_of_four():
    images, (iou, score) = corpus(8)
    boxes, *rest = batch_of(images)
    as_rows = _native.score_batch(boxes, *rest, iou, score)
    as_columns = _native.score_batch(tuple(np.ascontiguousarray(boxes[:, c]) for c in range(4)), *rest, iou, score)
    assert as_rows[0] == as_columns[0] and as_rows[1] == as_columns[1]


def literal_reasons(iou, score, image):
    """The objects (members as the image's rows), their scores as float32 bits, and the
    dropped rows, from the literal rule."""
    boxes, probs, unc, scales = image
    filtering = F32(score) != 0
    kept = [r for r in range(len(scales)) if not filtering or row_max(probs[r]) >= F32(score)]
    effective = filter_by_score(F32(score), boxes, probs, unc, scales)[0] if filtering else boxes
    with np.errstate(all="ignore"):
        objects = group_detections(similarity(pairwise_distance(effective, effective)), F32(iou))
    members = [tuple(kept[m] for m in obj) for obj in objects]
    return members, sorted(set(range(len(scales))) - set(kept))


@pytest.mark.filterwarnings("ignore:overflow:RuntimeWarning")  # sums that reach infinity, as the engine's do
@pytest.mark.parametrize("seed", range(4))
def test_reasons_are_the_engines_objects_and_add_up_to_the_score(seed):
    images, (iou, score) = corpus(200 + seed)
    _, objects, largest = batch_outcomes(iou, score, images, 2, reasons=True, rows_per_thread=1)
    objects, largest = np.frombuffer(objects, np.int64), np.frombuffer(largest, F32)
    explained = 0
    for i, image in enumerate(images):
        kind, bits = kiv_outcome(iou, score, image)
        total, reasons, dropped, failure = _native.explain_image(*image, iou, score)
        if kind != "score":
            assert failure[:2] == (kind, bits) and total is None
            continue
        explained += 1
        assert F32(total).view(np.uint32) == bits
        assert sequential_sum([F32(s) for _, s, _ in reasons]).view(np.uint32) == bits
        assert ([members for members, _, _ in reasons], list(dropped)) == literal_reasons(iou, score, image)
        assert objects[i] == len(reasons)
        scores = F32([s for _, s, _ in reasons])
        assert (np.isnan(largest[i]) if not len(scores) or np.isnan(scores).any()
                else largest[i] == scores.max())
        _, _, unc, scales = image
        kept_scales = [s for r, s in enumerate(scales) if r not in set(dropped)]
        for members, object_score, scale in reasons:
            sums = {s: sequential_sum([unc[m] for m in members if scales[m] == s]) for s in kept_scales}
            if len(sums) > 1:
                assert sums[scale] == F32(object_score)
                assert kept_scales.index(scale) == min(kept_scales.index(s) for s in sums if sums[s] == sums[scale])
    assert explained > len(images) // 3


@pytest.mark.parametrize("scales, unc, rows, expected", [
    # Equal sums at two scales: the one met first in the image's rows.
    ([1, 0], [0.5, 0.5], 1, [((0, 1), 0.5, 1)]),
    ([0, 1], [0.5, 0.5], 1, [((0, 1), 0.5, 0)]),
    # All the object's own sums are negative: a scale it lacks gives +0.0.
    ([2, 0], [0.25, -0.5], 2, [((0,), 0.25, 2), ((1,), 0.0, 2)]),
    ([0, 2], [-0.5, 0.25], 2, [((0,), 0.0, 2), ((1,), 0.25, 2)]),
    # One scale: the NaN sum is the score, of that scale.
    ([5, 5], [np.nan, 0.5], 1, [((0, 1), np.nan, 5)]),
])
def test_the_winning_scale(scales, unc, rows, expected):
    """`rows` objects: one box repeated, or boxes far apart."""
    n = len(scales)
    boxes = np.array([[0, 0, 10, 10] if rows == 1 else [20 * i, 0, 20 * i + 10, 10] for i in range(n)], F32)
    total, objects, dropped, failure = _native.explain_image(boxes, np.ones((n, 1), F32), np.array(unc, F32),
                                                             np.array(scales, np.int64), 0.5, 0.05)
    assert failure is None and dropped == ()
    assert [(m, s if s == s else "nan", k) for m, s, k in objects] == \
        [(m, s if s == s else "nan", k) for m, s, k in expected]


def test_dropped_rows_are_named_and_never_members():
    boxes = np.array([[0, 0, 10, 10]] * 4, F32)
    probs = np.array([[0.9, 0.1], [0.01, 0.02], [0.5, 0.5], [0.03, 0.0]], F32)
    total, objects, dropped, _ = _native.explain_image(boxes, probs, np.ones(4, F32), np.zeros(4, np.int64), 0.5, 0.05)
    assert dropped == (1, 3) and objects == [((0, 2), 2.0, 0)] and total == 2.0


@pytest.mark.parametrize("change, error, message", [
    (lambda a: a.update(offsets=np.array([1, 3, 5], np.int64)), ValueError, "offsets must run from 0"),
    (lambda a: a.update(offsets=np.array([0, 3, 4], np.int64)), ValueError, "to the number of rows"),
    (lambda a: a.update(offsets=np.array([0, 4, 3, 5], np.int64), prob_offsets=np.array([0, 8, 6, 10], np.int64)),
     ValueError, "offsets must not fall"),
    (lambda a: a.update(offsets=np.zeros(0, np.int64), prob_offsets=np.zeros(0, np.int64)), ValueError,
     "at least one value"),
    (lambda a: a.update(prob_offsets=np.array([0, 6], np.int64)), ValueError, "as many values as offsets"),
    (lambda a: a.update(prob_offsets=np.array([0, 5, 10], np.int64)), ValueError, "5 class probabilities do not"),
    (lambda a: a.update(prob_offsets=np.array([0, 6, 12], np.int64)), ValueError, "from 0 to the number of class"),
    (lambda a: a.update(offsets=a["offsets"].astype(np.int32)), TypeError, "offsets: an array of int64 is needed, not int32"),
    (lambda a: a.update(boxes=a["boxes"].astype(np.float64)), TypeError, "float32 is needed, not float64"),
    (lambda a: a.update(boxes=[1, 2]), ValueError, "four columns are needed"),
    (lambda a: a.update(boxes=a["boxes"].reshape(-1)), ValueError, "an array of 2 axes is needed, not 1"),
    (lambda a: a.update(scales=a["scales"][:4]), ValueError, "differ in length"),
    (lambda a: a.update(uncertainty="0.5"), TypeError, "not str"),
    (lambda a: a.update(threads=0), ValueError, "threads must be at least 1"),
    (lambda a: a.update(rows_per_thread=0), ValueError, "rows_per_thread must be at least 1"),
])
def test_bad_batches_are_refused_before_any_work(change, error, message):
    arguments = {"boxes": np.zeros((5, 4), F32), "probabilities": np.ones(10, F32),
                 "prob_offsets": np.array([0, 6, 10], np.int64), "uncertainty": np.ones(5, F32),
                 "scales": np.zeros(5, np.int64), "offsets": np.array([0, 3, 5], np.int64),
                 "iou_threshold": 0.5, "score_threshold": 0.05}
    change(arguments)
    with pytest.raises(error, match=message):
        _native.score_batch(**arguments)


class Opaque:
    pass


@pytest.mark.parametrize("parameter, value, message", [
    ("uncertainty", None, "uncertainty: an array of float32 is needed, not NoneType"),
    ("uncertainty", Opaque(), "uncertainty: an array of float32 is needed, not Opaque"),
    # A static type of an extension module is named with its module.
    ("scales", datetime.date(2024, 1, 1), "scales: an array of int64 is needed, not datetime.date"),
    ("boxes", (np.zeros(5, F32), np.zeros(5, F32), None, np.zeros(5, F32)),
     "boxes[2]: an array of float32 is needed, not NoneType"),
])
def test_an_object_without_a_buffer_is_named_by_its_type(parameter, value, message):
    arguments = [np.zeros((5, 4), F32), np.ones(10, F32), np.array([0, 6, 10], np.int64), np.ones(5, F32),
                 np.zeros(5, np.int64), np.array([0, 3, 5], np.int64), 0.5, 0.05]
    names = ["boxes", "probabilities", "prob_offsets", "uncertainty", "scales", "offsets"]
    arguments[names.index(parameter)] = value
    with pytest.raises(TypeError) as refused:
        _native.score_batch(*arguments)
    assert str(refused.value) == message


@pytest.mark.not_under_sanitizer("a child interpreter would need the sanitizer runtime preloaded")
def test_reports_are_returned_and_nothing_reaches_standard_error(run_python):
    result = run_python("""
        import numpy as np
        from kiv_rank import _native
        probs = np.array([0.5, np.nan, 0.5, 0.5], np.float32)
        out = _native.score_batch(np.zeros((2, 4), np.float32), probs, np.array([0, 2, 4], np.int64),
                                  np.ones(2, np.float32), np.zeros(2, np.int64), np.array([0, 1, 2], np.int64),
                                  0.5, 0.05)
        print(out[1][0][3], end="")
    """, env={"RUST_BACKTRACE": "0"})
    assert result.stderr == ""
    assert result.stdout.startswith("thread '<unnamed>' panicked at src\\lib:32:53:\ncalled `Option::unwrap()`")


def test_the_interpreter_runs_on_while_a_batch_is_scored():
    rng = np.random.default_rng(3)
    n = 4000
    boxes = rng.uniform(0, 1000, (n * 60, 4)).astype(F32)
    boxes[:, 2:] += boxes[:, :2]
    offsets = np.arange(0, n * 60 + 1, 60, dtype=np.int64)
    arguments = (boxes, np.ones(n * 60, F32), offsets, np.ones(n * 60, F32), np.zeros(n * 60, np.int64), offsets,
                 0.5, 0.05)
    done = threading.Event()
    worker = threading.Thread(target=lambda: (_native.score_batch(*arguments, threads=1), done.set()))
    turns = 0
    worker.start()
    while not done.is_set():
        turns += 1
        done.wait(0.001)
    worker.join()
    assert turns > 5
