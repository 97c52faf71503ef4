"""Writes the demo's video pool: frames of four short videos as simple
rendered scenes, and a detector's output for them, its boxes around the
objects drawn in each frame.

Usage: make_demo_scenes.py OUT_DIR
  OUT_DIR/images/<video>/frame_<n>.jpg  the frames (640 x 400)
  OUT_DIR/pool.parquet                  one row per detection: image (the
      frame's path under images/), boxes, class probabilities, uncertainty,
      scale, and the video and frame number of the image

Each object moves across its video and is seen at scales 0, 1 and 2, one to
three boxes each, jittered around it; the harder an object (small, at dusk,
in fog), the wider the jitter, the flatter its class probabilities and the
larger its uncertainty. A few clutter boxes come on top, some of them below
the default score threshold. Seeded: every run writes the same pool.
"""

import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from PIL import Image, ImageDraw, ImageFilter

SEED = 20250607
WIDTH, HEIGHT = 640, 400
FRAMES = 12
STEP = 5  # frames of the video between two frames of the pool
CLASSES = ["car", "person", "boat", "bicycle", "dog"]
# name, sky at the top, ground, how well the detector sees there (0..1), what moves in it
VIDEOS = [
    ("street", (150, 190, 235), (120, 120, 125), 0.85, ["car", "car", "person", "bicycle", "person"]),
    ("harbour", (170, 205, 240), (60, 110, 160), 0.7, ["boat", "boat", "person", "boat"]),
    ("parking", (120, 120, 170), (90, 90, 95), 0.6, ["car", "car", "car", "person", "dog", "car"]),
    ("field", (205, 205, 200), (140, 160, 110), 0.35, ["dog", "person", "bicycle"]),
]
COLOURS = {"car": (200, 40, 40), "person": (240, 200, 60), "boat": (250, 250, 250), "bicycle": (40, 120, 60),
           "dog": (120, 80, 40)}
SIZES = {"car": (120, 60), "person": (34, 80), "boat": (150, 55), "bicycle": (70, 45), "dog": (55, 35)}


def softmax(logits: np.ndarray) -> np.ndarray:
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return (e / e.sum(axis=1, keepdims=True)).astype(np.float32)


def draw_object(draw: ImageDraw.ImageDraw, kind: str, box: np.ndarray, shade: float) -> None:
    x0, y0, x1, y1 = box.tolist()
    colour = tuple(int(c * shade) for c in COLOURS[kind])
    dark = tuple(int(40 * shade) for _ in range(3))
    if kind == "car":
        draw.rounded_rectangle([x0, y0 + (y1 - y0) * 0.3, x1, y1 - 8], radius=8, fill=colour)
        draw.rounded_rectangle([x0 + (x1 - x0) * 0.2, y0, x1 - (x1 - x0) * 0.2, y0 + (y1 - y0) * 0.45], radius=6,
                               fill=colour)
        for wheel in (x0 + (x1 - x0) * 0.22, x1 - (x1 - x0) * 0.22):
            draw.ellipse([wheel - 10, y1 - 20, wheel + 10, y1], fill=dark)
    elif kind == "person":
        head = (x1 - x0) * 0.35
        middle = (x0 + x1) / 2
        draw.ellipse([middle - head, y0, middle + head, y0 + 2 * head], fill=(230, 190, 160))
        draw.rectangle([x0, y0 + 2 * head, x1, y1], fill=colour)
    elif kind == "boat":
        draw.polygon([(x0, y0 + (y1 - y0) * 0.45), (x1, y0 + (y1 - y0) * 0.45), (x1 - 25, y1), (x0 + 20, y1)],
                     fill=colour, outline=dark)
        draw.rectangle([x0 + (x1 - x0) * 0.35, y0, x0 + (x1 - x0) * 0.6, y0 + (y1 - y0) * 0.45], fill=colour)
    elif kind == "bicycle":
        radius = (y1 - y0) * 0.4
        for centre in (x0 + radius, x1 - radius):
            draw.ellipse([centre - radius, y1 - 2 * radius, centre + radius, y1], outline=colour, width=4)
        draw.line([(x0 + radius, y1 - radius), ((x0 + x1) / 2, y0), (x1 - radius, y1 - radius)], fill=colour,
                  width=4)
    else:
        draw.ellipse([x0, y0 + (y1 - y0) * 0.2, x1 - 12, y1 - 8], fill=colour)
        draw.ellipse([x1 - 22, y0, x1, y0 + 20], fill=colour)
        for leg in (x0 + 6, x1 - 24):
            draw.rectangle([leg, y1 - 12, leg + 5, y1], fill=colour)


def background(sky: tuple, ground: tuple, light: float) -> Image.Image:
    rows = np.linspace(0, 1, HEIGHT)[:, None]
    horizon = 0.45
    upper = np.array(sky) * (1 - 0.3 * rows / horizon)
    lower = np.array(ground) * (0.8 + 0.4 * (rows - horizon))
    colour = np.where(rows[..., None] < horizon, upper[:, None, :], lower[:, None, :]) * light
    pixels = np.broadcast_to(colour, (HEIGHT, WIDTH, 3))
    return Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8))


def main() -> None:
    out = Path(sys.argv[1])
    rng = np.random.default_rng(SEED)
    columns: dict[str, list] = {name: [] for name in ("image", "x_min", "y_min", "x_max", "y_max",
                                                      "class_probabilities", "uncertainty", "scale", "video",
                                                      "frame")}
    for video, sky, ground, sureness, kinds in VIDEOS:
        (out / "images" / video).mkdir(parents=True, exist_ok=True)
        # Where each object starts and how it moves per frame.
        sizes = np.array([SIZES[kind] for kind in kinds]) * rng.uniform(0.7, 1.3, (len(kinds), 1))
        starts = np.column_stack([rng.uniform(0, WIDTH - sizes[:, 0]),
                                  rng.uniform(HEIGHT * 0.45, HEIGHT - sizes[:, 1])])
        moves = rng.normal(0, 14, (len(kinds), 2)) * [1, 0.2]
        for number in range(FRAMES):
            frame = number * STEP
            # The parking lot grows dark and the field's fog thickens: the detector doubts more.
            light = 1 - 0.6 * number / FRAMES if video == "parking" else 1.0
            ease = sureness * (light if video != "field" else 1 - 0.5 * number / FRAMES)
            picture = background(sky, ground, light)
            draw = ImageDraw.Draw(picture)
            corners = np.clip(starts + moves * number, 0, [WIDTH, HEIGHT] - sizes)
            boxes = np.column_stack([corners, corners + sizes])
            for kind, box in sorted(zip(kinds, boxes), key=lambda pair: pair[1][3]):
                draw_object(draw, kind, box, light)
            if video == "field":
                picture = Image.blend(picture, Image.new("RGB", picture.size, (215, 215, 210)), 0.45 * number / FRAMES)
            key = f"{video}/frame_{frame:03d}.jpg"
            picture.filter(ImageFilter.GaussianBlur(0.6)).save(out / "images" / key, quality=88)
            rows = []
            for kind, box in zip(kinds, boxes):
                size = np.clip(np.sqrt(np.prod(box[2:] - box[:2])) / 100, 0.3, 1.0)
                for scale in range(3):
                    for _ in range(int(rng.integers(1, 4))):
                        jitter = rng.normal(0, 0.03 + 0.12 * (1 - ease * size), 4) * np.tile(box[2:] - box[:2], 2)
                        logits = rng.normal(0, 1, (1, len(CLASSES)))
                        logits[0, CLASSES.index(kind)] += rng.normal(1 + 6 * ease * size, 1)
                        rows.append((box + jitter, softmax(logits)[0], rng.beta(2, 2 + 8 * ease * size), scale))
            for _ in range(int(rng.integers(2, 6))):  # clutter, some of it too doubtful to keep
                corner = rng.uniform([0, 0], [WIDTH - 60, HEIGHT - 40])
                box = np.concatenate([corner, corner + rng.uniform([20, 15], [90, 70])])
                probabilities = softmax(rng.normal(0, 0.4, (1, len(CLASSES))))[0] * rng.uniform(0.1, 1)
                rows.append((box, probabilities.astype(np.float32), rng.beta(5, 2), int(rng.integers(0, 3))))
            for box, probabilities, uncertainty, scale in rows:
                box = np.clip(box, 0, [WIDTH, HEIGHT, WIDTH, HEIGHT])
                for name, value in zip(("x_min", "y_min", "x_max", "y_max"), np.sort(box.reshape(2, 2), axis=0).T
                                       .reshape(-1)[[0, 2, 1, 3]]):
                    columns[name].append(round(float(value), 1))
                columns["image"].append(key)
                columns["class_probabilities"].append(probabilities.tolist())
                columns["uncertainty"].append(float(uncertainty))
                columns["scale"].append(scale)
                columns["video"].append(video)
                columns["frame"].append(frame)
    table = pa.table(columns).cast(pa.schema([
        ("image", pa.string()), ("x_min", pa.float32()), ("y_min", pa.float32()), ("x_max", pa.float32()),
        ("y_max", pa.float32()), ("class_probabilities", pa.list_(pa.float32())), ("uncertainty", pa.float32()),
        ("scale", pa.int64()), ("video", pa.string()), ("frame", pa.int64())]))
    pq.write_table(table, out / "pool.parquet")
    print(f"wrote {out}: {len(VIDEOS) * FRAMES} frames of {len(VIDEOS)} videos, {table.num_rows} detections")


if __name__ == "__main__":
    main()
