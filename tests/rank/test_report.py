"""The report as a user sees it: opened in headless Chromium from the file,
offline, every picked image a card with its boxes drawn."""

import pyarrow.parquet as pq
import pytest
from PIL import Image, ImageDraw

from browser import CHROMIUM, Page
from conftest import make_images, read_ranking, table_of

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium, which make test installs")


def pool_with_pictures(tmp_path):
    """Images with their detections' boxes drawn in, the second one's file
    missing and the third one's not an image."""
    images = make_images(seed=31, n_images=8)
    images[0][2][:2] = 0.01  # two detections below the score threshold: drawn faint
    (tmp_path / "pictures").mkdir()
    for number, (key, boxes, *_) in enumerate(images):
        if number == 1:
            continue
        if number == 2:
            (tmp_path / "pictures" / key).write_bytes(b"not a picture")
            continue
        picture = Image.new("RGB", (260, 260), "white")
        draw = ImageDraw.Draw(picture)
        for box in boxes:
            draw.rectangle([float(v) for v in box], outline="black")
        picture.save(tmp_path / "pictures" / key)
    table = table_of(images)
    pq.write_table(table, tmp_path / "pool.parquet")
    return {key: len(scales) for key, *_, scales in images}


def test_the_report_opens_offline_with_a_card_per_picked_image(kiv_rank, tmp_path):
    detections = pool_with_pictures(tmp_path)
    result = kiv_rank("pool.parquet", "--top", "8", "--report", "report.html", "--images", "pictures",
                      "--report-images", "7", "--out", "batch.csv")
    assert result.returncode == 0, result.stderr
    with Page(tmp_path / "report.html") as page:
        cards = page.evaluate("""Array.from(document.querySelectorAll('article.card')).map(card => ({
            key: card.querySelector('svg').getAttribute('aria-label'),
            boxes: card.querySelectorAll('rect.box').length,
            faint: card.querySelectorAll('g.dropped rect.box').length,
            objects: card.querySelectorAll('g.object').length,
            listed: card.querySelectorAll('ol.objects li').length,
            picture: card.querySelectorAll('svg image').length,
            note: Array.from(card.querySelectorAll('.note')).map(note => note.textContent).join(' ')}))""")
        distribution = page.evaluate("document.querySelector('img.distribution').naturalWidth")
        requests, errors = page.requests, page.errors
    assert len(cards) == 7
    assert {card["key"]: card["boxes"] for card in cards} == {key: detections[key] for key in
                                                               (card["key"] for card in cards)}
    by_key = {card["key"]: card for card in cards}
    assert by_key["img_000.jpg"]["faint"] == 2
    # One outline colour per object, each object listed with its score and scale.
    batch = {row["image"]: row for row in read_ranking(tmp_path / "batch.csv")[1]}
    assert all(card["objects"] == card["listed"] == batch[card["key"]]["objects"] for card in cards)
    assert by_key["img_001.jpg"]["picture"] == 0 and "image not found" in by_key["img_001.jpg"]["note"]
    assert by_key["img_002.jpg"]["picture"] == 0 and "cannot be read" in by_key["img_002.jpg"]["note"]
    assert all(card["picture"] == 1 for key, card in by_key.items() if key not in ("img_001.jpg", "img_002.jpg"))
    assert distribution > 0
    assert errors == []
    assert all(url.startswith("data:") or url == (tmp_path / "report.html").as_uri() for url in requests), requests
