#!/usr/bin/env python3
"""Writes a held-out evaluation set for the band-detection evaluation (bench/band_eval_bench).

    python3 tools/band_model/make_eval_set.py --out /tmp/band_eval --count 300

Numpy only. Images come from seed 900001 by default, which no training run uses (training
draws from its own --seed, a small number). The folder receives one grey PNG per blot (8 or 16
bit, either polarity), `truth.json` with the ground truth, and `timing.png`, one 4096 x 3072
blot for the timing of a detection at full camera size.

truth.json: {"seed", "images": [{"file", "width", "height", "bit_depth", "invert", "tags",
"lanes", "rows", "reference": [x, y, w, h], "reference_lane", "row", "bands": [{"row", "lane",
"present", "box": [x, y, w, h], "faint", "saturated"}]}]}. A box's w and h are its greatest
minus least pixel coordinate, as the program measures a contour. "invert" is the Invert setting
a user gives the image so that its bands read bright in the grey copy (true for dark bands on a
light membrane, the program's default).
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blots  # noqa: E402


def choose_reference(rng, truth):
    """The band a user would draw around: a clearly visible band in a random row, the leftmost
    one that has at least one present band to its right."""
    rows = list(range(truth["rows"]))
    rng.shuffle(rows)
    for r in rows:
        row = sorted((b for b in truth["bands"] if b["row"] == r), key=lambda b: b["lane"])
        for i, b in enumerate(row):
            if b["present"] and not b["faint"]:
                if any(o["present"] for o in row[i + 1:]):
                    return r, b
                break
    return None, None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=900001)
    ap.add_argument("--max-side", type=int, default=3000)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    entries = []
    index = 0
    while len(entries) < args.count:
        rng = np.random.default_rng([args.seed, index])
        p = blots.draw_params(rng, max_side=args.max_side)
        # Gaps between lanes narrower than the bands, as on real gels: a gap as wide as the
        # reference makes the program's backfill put a ROI between two lanes, whichever path
        # found the bands, which would blur the comparison of the two paths.
        p["band_fill"] = 0.6 + (p["band_fill"] - 0.5) * (0.25 / 0.35)
        image, truth = blots.render(rng, p)
        pick = np.random.default_rng([args.seed, index, 1])
        row, ref = choose_reference(pick, truth)
        index += 1
        if ref is None:
            continue
        name = f"blot_{index - 1:04d}.png"
        blots.write_png(os.path.join(args.out, name), image)
        truth.pop("label")
        truth.update({"file": name, "row": row, "reference": ref["box"],
                      "reference_lane": ref["lane"]})
        entries.append(truth)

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
