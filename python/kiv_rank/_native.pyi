# Types of kiv_rank._native, the batch door into the kiv_rs engine (private to kiv_rank).
from collections.abc import Buffer, Sequence

def score_batch(
    boxes: Buffer | Sequence[Buffer],
    probabilities: Buffer,
    prob_offsets: Buffer,
    uncertainty: Buffer,
    scales: Buffer,
    offsets: Buffer,
    iou_threshold: float,
    score_threshold: float,
    *,
    threads: int | None = None,
    reasons: bool = False,
    rows_per_thread: int = 4096,
) -> tuple[bytearray, list[tuple[int, str, str, str]], bytearray | None, bytearray | None]:
    """(scores, failures as (image, exception type name, message, report), objects, largest_object)."""

def explain_image(
    boxes: Buffer,
    probabilities: Buffer,
    uncertainty: Buffer,
    scales: Buffer,
    iou_threshold: float,
    score_threshold: float,
) -> tuple[
    float | None,
    list[tuple[tuple[int, ...], float, int]] | None,
    tuple[int, ...] | None,
    tuple[str, str, str] | None,
]:
    """(score, objects as (members, score, scale), dropped rows, None), or (None, None, None, failure)."""
