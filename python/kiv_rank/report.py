"""The run as one HTML page that opens anywhere, offline, years later: what
was read and how, the score distribution with the cut, and the picked images
in rank order as thumbnails with their detections drawn on them.

Everything is inside the file: thumbnails as data URIs, boxes as inline SVG,
the style in the page; no script, and nothing fetched. Pillow reads and
shrinks the images several at a time and the cards are written out in order
as they come, so memory follows the images in flight, not the number drawn.
An image that cannot be read is drawn as its boxes on a blank canvas, with a
note: never a failure of the run.
"""

from __future__ import annotations

import base64
import html
import io
import sys
import time
from collections import deque
from collections.abc import Iterator, Mapping
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path, PurePosixPath
from typing import TYPE_CHECKING, Any, BinaryIO

import numpy as np
import pyarrow as pa

from .dependencies import installed
from .errors import InputError
from .outputs import Staging, check_outputs, staging
from .reading import arrow, numbers
from .rows import Rows
from .stores import located, one_line
from .uris import is_uri

from .ranking import kept_columns

if TYPE_CHECKING:
    from .ranking import Picked, Ranking
    from .reasons import ImageReasons

# Longest side of a thumbnail, in pixels.
THUMBNAIL = 320
# Images read at once, and cards waiting to be written: enough to keep the threads busy.
READERS = 4
AHEAD = 2 * READERS
# Picked images whose detections are read from the input at a time.
DETECTIONS_AT_ONCE = 64
# Failed images listed by name; the count says how many more there are.
FAILURES_LISTED = 20
# One colour per object, in turn (Tableau 10, as matplotlib's default cycle).
COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
           "#bcbd22", "#17becf")
# A canvas without an image, when no box says how large it is.
BLANK = 640


def check_report(path: Path | str, images: Path | str | None = None) -> None:
    """Fails before any work when the report could not be made."""
    installed("PIL", "report", "--report")
    installed("matplotlib", "report", "--report")
    if PurePosixPath(path).suffix.lower() not in (".html", ".htm"):
        raise InputError(f"{path}: the report is an HTML page and its name must end in .html")
    if images is not None and not is_uri(images) and not Path(images).is_dir():
        raise InputError(f"{images}: no such directory (the images' root)")


def image_detail(rows: Rows, iou_threshold: float, score_threshold: float) -> ImageReasons | None:
    """Why the image scored as it did, from the engine's own grouping: its
    objects and the detections the score filter dropped (None for an image
    that fails, which is never picked)."""
    from .reasons import explain_image

    width = int(rows.widths()[0]) if len(rows) else 0
    try:
        return explain_image(rows.boxes, rows.probabilities.reshape(len(rows), width), rows.uncertainty,
                             rows.scales, iou_threshold=iou_threshold, score_threshold=score_threshold)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:  # the extension's failures derive from BaseException
        return None


@dataclass(frozen=True)
class Card:
    """One picked image as the page shows it."""

    rank: int
    key: object
    score: float | None
    detections: int
    values: dict[str, object]  # the columns kept with the ranking
    rows: Rows | None  # None: not at hand
    reasons: ImageReasons | None
    note: str | None  # why the detections are not drawn


@dataclass(frozen=True)
class Thumbnail:
    """A shrunk image as a data URI, the size of the original, or why there is none."""

    uri: str | None
    size: tuple[int, int] | None
    note: str | None


def write_report(ranking: Ranking, path: Path | str, stage: Staging | None = None, *,
                 picked: Picked | None = None, images: Path | str | None = None, shown: int = 100,
                 settings: Mapping[str, str] | None = None, progress: bool | None = False) -> None:
    """The report of a ranking and the batch picked from it (without one, the
    top of the ranking) as one HTML file. Image keys are paths or URIs, or
    relative to `images` (a directory or URI prefix); the first `shown`
    picked images are drawn. Given a stage, the file appears when it commits."""
    check_report(path, images)
    if stage is None:
        check_outputs([path], [])
        with staging() as own:
            write_report(ranking, path, own, picked=picked, images=images, shown=shown, settings=settings,
                         progress=progress)
        return
    from tqdm import tqdm

    positions = np.arange(ranking.scored, dtype=np.int64) if picked is None else picked.positions
    positions = positions[:shown]
    with stage.file(path) as out, tqdm(total=len(positions), desc="report", unit="img", file=sys.stderr,
                                       disable=None if progress is None else not progress) as bar:
        out.write(_head(ranking, picked, settings or {}).encode())
        cards = _cards(ranking, positions)
        with ThreadPoolExecutor(READERS) as readers:
            waiting: deque[tuple[Card, Future[Thumbnail]]] = deque()
            for card in cards:
                waiting.append((card, readers.submit(_thumbnail, _location(card.key, images))))
                if len(waiting) >= AHEAD:
                    _write_card(out, *waiting.popleft())
                    bar.update()
            while waiting:
                _write_card(out, *waiting.popleft())
                bar.update()
        out.write(_FOOT.encode())


def _cards(ranking: Ranking, positions: np.ndarray) -> Iterator[Card]:
    """The picked images' cards in rank order, their detections read from the input a few at a time."""
    table = ranking.table.take(arrow(positions))
    kept = kept_columns(table)
    origin = ranking.origin
    for start in range(0, len(positions), DETECTIONS_AT_ONCE):
        chunk = table.slice(start, DETECTIONS_AT_ONCE)
        rows: list[Rows | None] = [None] * chunk.num_rows
        note = "no detections at hand: the ranking was made from arrays"
        if origin is not None:
            try:
                rows = list(origin.detections(positions[start:start + chunk.num_rows],
                                              chunk.column("image").combine_chunks(),
                                              numbers(chunk.column("detections").combine_chunks())))
                note = ""
            except (InputError, OSError, pa.ArrowException) as error:
                note = f"the detections could not be read again: {one_line(error)}"
        for row, image_rows in zip(chunk.to_pylist(), rows):
            reasons = None
            if image_rows is not None and origin is not None:
                reasons = image_detail(image_rows, origin.iou_threshold, origin.score_threshold)
            yield Card(row["rank"], row["image"], row["score"], row["detections"],
                       {name: row[name] for name in kept}, image_rows, reasons, note or None)


def _location(key: object, images: Path | str | None) -> str:
    name = str(key)
    if images is None:
        return name
    if is_uri(images):
        return f"{str(images).rstrip('/')}/{name.lstrip('/')}"
    return str(Path(images) / name)


def _thumbnail(location: str) -> Thumbnail:
    """The image shrunk to a JPEG data URI, with its original size; or a note."""
    from PIL import Image, UnidentifiedImageError

    try:
        where, store = located(location)
        if store is None:
            opened = Image.open(where)
        else:
            with store.open_input_stream(where) as stream:
                opened = Image.open(io.BytesIO(stream.readall()))
        with opened as image:
            size = image.size
            image.draft("RGB", (THUMBNAIL, THUMBNAIL))  # JPEG decodes at a fraction of its size
            small = image.convert("RGB")
            small.thumbnail((THUMBNAIL, THUMBNAIL))
            encoded = io.BytesIO()
            small.save(encoded, format="JPEG", quality=80)
    except FileNotFoundError:
        return Thumbnail(None, None, f"image not found: {location}")
    except (OSError, UnidentifiedImageError, InputError, ValueError, Image.DecompressionBombError) as error:
        return Thumbnail(None, None, f"image {location} cannot be read: {one_line(error)}")
    return Thumbnail("data:image/jpeg;base64," + base64.b64encode(encoded.getvalue()).decode(), size, None)


def _write_card(out: BinaryIO, card: Card, thumbnail: Future[Thumbnail]) -> None:
    out.write(_card_html(card, thumbnail.result()).encode())


def _card_html(card: Card, thumbnail: Thumbnail) -> str:
    rows = card.rows
    boxes = rows.boxes.astype(np.float64) if rows is not None else np.zeros((0, 4))
    if thumbnail.size is not None:
        width, height = thumbnail.size
    else:
        # No image: a canvas a little larger than the boxes reach.
        corners = boxes[:, 2:4][np.isfinite(boxes[:, 2:4]).all(axis=1)]
        reach = corners.max(axis=0, initial=0) if len(corners) else np.zeros(2)
        width, height = ((int(np.ceil(1.05 * v)) for v in reach) if (reach > 0).all()
                         else (BLANK, BLANK * 3 // 4))
    drawn, listing = _boxes(card, boxes)
    picture = (f'<image href="{thumbnail.uri}" width="{width}" height="{height}" preserveAspectRatio="none"/>'
               if thumbnail.uri else f'<rect class="blank" width="{width}" height="{height}"/>')
    notes = [note for note in (thumbnail.note, card.note) if note]
    score = "failed" if card.score is None else f"{card.score:.6g}"
    objects = "" if card.reasons is None else f" · {len(card.reasons.objects):,} objects"
    values = "".join(f"<span>{_text(name)} = {_text(value)}</span>" for name, value in card.values.items())
    return (f'<article class="card" id="rank-{card.rank}">'
            f'<svg class="thumb" viewBox="0 0 {width} {height}" role="img" '
            f'aria-label="{_text(card.key)}">{picture}{drawn}</svg>'
            f'<div class="meta"><p class="key">#{card.rank} {_text(card.key)}</p>'
            f'<p>score <b>{score}</b> · {card.detections:,} detections{objects}</p>'
            f'<p class="values">{values}</p>{listing}'
            + "".join(f'<p class="note">{_text(note)}</p>' for note in notes) + "</div></article>\n")


def _boxes(card: Card, boxes: np.ndarray) -> tuple[str, str]:
    """The boxes as SVG, one group per object in its colour and the dropped
    ones faint, each with its object's score and winning scale on hover; and
    the list of objects that goes beside the picture."""
    reasons = card.reasons
    if not len(boxes):
        return "", ""
    if reasons is None:
        return _group("unexplained", "#7f7f7f", "detection", list(range(len(boxes))), boxes), ""
    groups = []
    listing = []
    for number, detected in enumerate(reasons.objects, start=1):
        colour = COLOURS[(number - 1) % len(COLOURS)]
        what = (f"object {number}: score {detected.score:.6g} at scale {detected.scale} "
                f"({len(detected.members)} detections)")
        groups.append(_group("object", colour, what, list(detected.members), boxes))
        listing.append(f'<li title="{_text(what)}"><span class="swatch" style="background:{colour}"></span>'
                       f"{detected.score:.4g} <small>scale {detected.scale}</small></li>")
    groups.append(_group("dropped", "#888888", "dropped by the score threshold", list(reasons.dropped), boxes))
    objects = f'<ol class="objects">{"".join(listing)}</ol>' if listing else ""
    return "".join(groups), objects


def _group(kind: str, colour: str, title: str, members: list[int], boxes: np.ndarray) -> str:
    if not members:
        return ""
    rects = []
    for row in members:
        x_min, y_min, x_max, y_max = (float(v) for v in boxes[row])
        if not all(np.isfinite([x_min, y_min, x_max, y_max])):
            continue  # no place to draw it
        rects.append(f'<rect class="box" x="{x_min:.1f}" y="{y_min:.1f}" width="{max(x_max - x_min, 0):.1f}" '
                     f'height="{max(y_max - y_min, 0):.1f}"/>')
    return f'<g class="{kind}" stroke="{colour}"><title>{_text(title)}</title>{"".join(rects)}</g>'


def _text(value: Any) -> str:
    return html.escape(str(value))


_STYLE = """
body{font:14px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif;margin:0 auto;max-width:1400px;padding:1em 2em;
color:#222}
h1{font-size:1.6em;margin:.2em 0}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ddd}
table.summary{border-collapse:collapse}table.summary th{text-align:left;padding:2px 1.2em 2px 0;font-weight:500;
color:#555;vertical-align:top}table.summary td{padding:2px 0}
table.failures td{padding:2px .8em 2px 0;vertical-align:top}table.failures code{white-space:pre-wrap}
img.distribution{max-width:100%}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:14px}
.card{border:1px solid #ddd;border-radius:6px;overflow:hidden;background:#fff}
svg.thumb{display:block;width:100%;height:auto;background:#f4f4f4}
svg.thumb rect.box{fill:none;stroke-width:2;vector-effect:non-scaling-stroke}
svg.thumb g.dropped rect.box{stroke-dasharray:4 3;stroke-width:1;opacity:.55}
svg.thumb g:hover rect.box{stroke-width:4}
svg.thumb rect.blank{fill:#ececec}
.meta{padding:6px 10px}.meta p{margin:2px 0}.key{font-weight:600;word-break:break-all}
.values span{margin-right:.8em;color:#555}.note{color:#a33}
ol.objects{margin:4px 0;padding-left:1.6em;columns:3;font-size:12px}
.swatch{display:inline-block;width:.8em;height:.8em;margin-right:.3em;vertical-align:-1px;border-radius:2px}
"""

_FOOT = "</section></body></html>\n"


def _head(ranking: Ranking, picked: Picked | None, settings: Mapping[str, str]) -> str:
    from .plot import draw_scores

    from matplotlib import pyplot

    walked = None if picked is None else picked.walked
    figure = draw_scores(ranking.table, walked, None if picked is None else len(picked.positions))
    png = io.BytesIO()
    figure.savefig(png, format="png", dpi=80)
    pyplot.close(figure)
    rows = [(name, value) for name, value in settings.items()]
    rows += [("images scored", f"{ranking.scored:,}"), ("images failed", f"{ranking.failed:,}"),
             ("detections", f"{ranking.detections:,}"), ("ranked in", f"{ranking.seconds:.1f} s")]
    if picked is not None:
        rows.append(("images picked", f"{len(picked.positions):,} (walking the first {picked.walked:,})"))
        rows += [(f"skipped by {constraint}", f"{count:,}") for constraint, count in picked.skipped.items()]
    if ranking.rounded:
        rows.append(("rounded to float32", ", ".join(ranking.rounded)))
    summary = "".join(f"<tr><th>{_text(name)}</th><td>{_text(value)}</td></tr>" for name, value in rows)
    failures = ranking.failures()
    listed = "".join(f"<tr><td>{_text(row['image'])}</td><td><code>{_text(row['error'])}</code></td></tr>"
                     for row in failures.slice(0, FAILURES_LISTED).to_pylist())
    more = failures.num_rows - FAILURES_LISTED
    failed = (f'<h2>Failures</h2><table class="failures">{listed}</table>'
              + (f"<p>and {more:,} more</p>" if more > 0 else "")) if failures.num_rows else ""
    shown = "picked images" if picked is not None else "top of the ranking"
    return (f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
            f'<meta name="viewport" content="width=device-width,initial-scale=1">'
            f"<title>kiv-rank report</title><style>{_STYLE}</style></head><body>"
            f"<h1>kiv-rank report</h1><p>{_text(time.strftime('%Y-%m-%d %H:%M %Z'))}</p>"
            f'<h2>Run</h2><table class="summary">{summary}</table>{failed}'
            f'<h2>Scores</h2><img class="distribution" alt="score distribution" '
            f'src="data:image/png;base64,{base64.b64encode(png.getvalue()).decode()}">'
            f'<h2>The {shown}, in rank order</h2><section class="cards">\n')
