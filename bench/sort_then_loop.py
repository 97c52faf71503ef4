"""What a user writes without kiv-rank, and the baseline it has to beat: every
file read into memory, the rows stable-sorted by image (in order of first
appearance), KIV.run on each image's rows, the ranking written.

    python bench/sort_then_loop.py POOL_FILE_OR_DIRECTORY... RANKING.parquet
"""

import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

import kiv_rs

*inputs, out = sys.argv[1:]
files = sorted(f for p in map(Path, inputs) for f in ([p] if p.is_file() else p.rglob("*.parquet")))
table = pa.concat_tables([pq.read_table(f) for f in files]).combine_chunks()
images = pc.dictionary_encode(table["image"]).combine_chunks()  # keys in order of first appearance
codes = images.indices.to_numpy()
order = np.argsort(codes, kind="stable")
boxes = np.stack([table[c].to_numpy()[order] for c in ("x_min", "y_min", "x_max", "y_max")], axis=1)
probs = table["class_probabilities"].combine_chunks()
probs = probs.flatten().to_numpy().reshape(len(probs), -1)[order]
uncertainty, scales = table["uncertainty"].to_numpy()[order], table["scale"].to_numpy()[order]
ends = np.cumsum(np.bincount(codes)).tolist()
scorer = kiv_rs.KIV(0.5, 0.05)
scores = np.array([scorer.run(boxes[a:b], probs[a:b], uncertainty[a:b], scales[a:b])[0]
                   for a, b in zip([0, *ends[:-1]], ends)], dtype=np.float32)
ranked = np.argsort(-scores, kind="stable")
pq.write_table(pa.table({"image": images.dictionary.take(ranked), "score": scores[ranked]}), out)
