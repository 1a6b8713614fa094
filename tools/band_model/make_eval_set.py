#!/usr/bin/env python3
"""Writes a held-out evaluation set for the band-detection evaluation (bench/band_eval_bench).

    python3 tools/band_model/make_eval_set.py --out /tmp/band_eval --count 360

Numpy only. Images come from seed 900001 by default, which no training run uses (training
draws from its own --seed, a small number). Every kind of blot the generator knows (see
blots.KINDS: clean, uneven, faint, noisy, smiling, wide and narrow gaps, empty lanes, flat,
sharp-edged and saturated bands, contrast-stretched and thresholded-looking images, bands at the
image's edge, dust, plain membrane, hand-drawn gels) takes its turn, so each has a subset of
count / 18 images; the tags say what else each blot carries. The folder receives one grey PNG
per blot (8 or 16 bit, either polarity), `truth.json` with the ground truth, and `timing.png`,
one 4096 x 3072 blot for the timing of a detection at full camera size.

truth.json: {"seed", "images": [{"file", "kind", "width", "height", "bit_depth", "invert",
"tags", "lanes", "rows", "reference": [x, y, w, h], "reference_lane", "row", "bands": [{"row",
"lane", "present", "box": [x, y, w, h], "faint", "saturated"}]}]}. A box's w and h are its
greatest minus least pixel coordinate, as the program measures a contour; a band that is not
present keeps the box where it would have been. "invert" is the Invert setting a user gives the
image so that its bands read bright in the grey copy (true for dark bands on a light membrane,
the program's default).

The reference is drawn as a user draws it: around the leftmost clearly visible band of a row
that has a band to its right (so often the row's first band), a little loose (0 to 8 % of the
band's size on each side). On plain membrane it is drawn where the first lane's band would be.
"""
import argparse
import json
import os
import sys
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blots  # noqa: E402


def choose_reference(rng, truth):
    """(row, lane, box) of the band a user would draw around, or None when no row offers one."""
    rows = list(range(truth["rows"]))
    rng.shuffle(rows)
    blank = not any(b["present"] for b in truth["bands"])
    for r in rows:
        row = sorted((b for b in truth["bands"] if b["row"] == r), key=lambda b: b["lane"])
        if blank:
            return r, row[0]["lane"], list(row[0]["box"])
        for i, b in enumerate(row):
            if b["present"] and not b["faint"]:
                if any(o["present"] for o in row[i + 1:]):
                    return r, b["lane"], list(b["box"])
                break
    return None


def loosen(rng, box, width, height):
    """The box widened by 0 to 8 % of its size on each side, as a hand draws it."""
    x, y, w, h = box
    left, right = (int(round(v)) for v in rng.uniform(0.0, 0.08, 2) * w)
    top, bottom = (int(round(v)) for v in rng.uniform(0.0, 0.08, 2) * h)
    x0, y0 = max(0, x - left), max(0, y - top)
    x1, y1 = min(width - 1, x + w + right), min(height - 1, y + h + bottom)
    return [x0, y0, x1 - x0, y1 - y0]


def make_one(job):
    """Blot `slot` of the set: the first index of its kind's stream that offers a reference."""
    out, seed, slot, max_side = job
    kind = blots.KINDS[slot % len(blots.KINDS)]
    attempt = 0
    while True:
        rng = np.random.default_rng([seed, slot, attempt])
        p = blots.draw_params(rng, max_side=max_side, kind=kind)
        image, truth = blots.render(rng, p)
        pick = np.random.default_rng([seed, slot, attempt, 1])
        chosen = choose_reference(pick, truth)
        attempt += 1
        if chosen is None:
            continue
        row, lane, box = chosen
        name = f"blot_{slot:04d}.png"
        blots.write_png(os.path.join(out, name), image)
        truth.pop("label")
        truth.update({"file": name, "row": row,
                      "reference": loosen(pick, box, truth["width"], truth["height"]),
                      "reference_lane": lane})
        return truth


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=360)
    ap.add_argument("--seed", type=int, default=900001)
    ap.add_argument("--max-side", type=int, default=3000)
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    jobs = [(args.out, args.seed, slot, args.max_side) for slot in range(args.count)]
    with Pool(args.workers) as pool:
        entries = pool.map(make_one, jobs, chunksize=1)

    # One blot at full camera size for timing.
    rng = np.random.default_rng([args.seed, 10**6])
    p = blots.draw_params(rng)
    p["width"], p["height"] = 4096, 3072
    p["lanes"] = 12
    image, _ = blots.render(rng, p)
    blots.write_png(os.path.join(args.out, "timing.png"), image)

    with open(os.path.join(args.out, "truth.json"), "w") as f:
        json.dump({"seed": args.seed, "images": entries}, f, indent=1)
    print(f"wrote {len(entries)} blots and timing.png to {args.out}")


if __name__ == "__main__":
    main()
