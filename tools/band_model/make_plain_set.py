#!/usr/bin/python3
"""Writes a plain check set for bench/band_eval_bench, drawn without the training generator.

    /usr/bin/python3 tools/band_model/make_plain_set.py --out /tmp/band_plain --count 100

The evaluation set of make_eval_set.py comes from the generator the model is trained on. This
one is drawn by other code with other shapes, so that a model fitted to that generator's
particulars shows it: one row of bands on a light membrane, 2 to 24 lanes, band width 50 to
85 % of the lane pitch, about one lane in seven empty (never the first), bands with a
generalised-Gaussian profile across and a Gaussian one down, whose box is where the profile
reaches 30 % of its peak. Kinds in turn: clean, uneven background, faint, noisy, smiling. The
reference is drawn around the first band, 0 to 8 % loose. Same truth.json layout as
make_eval_set.py; the timing blot is drawn by make_eval_set.py and copied from --timing-from
when given.
"""
import argparse
import json
import os
import shutil
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blots import write_png  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--seed", type=int, default=424242)
    ap.add_argument("--timing-from", default="", help="an evaluation folder holding timing.png")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    out, count = args.out, args.count
    kinds = ['clean', 'uneven', 'faint', 'noisy', 'smile']
    images = []
    for i in range(count):
        rng = np.random.default_rng([args.seed, i])
        kind = kinds[i % len(kinds)]
        n = int(rng.integers(2, 25))
        W = int(rng.integers(max(500, n * 40), max(900, n * 110)))
        H = int(rng.integers(300, 1400))
        margin = rng.uniform(0.03, 0.08) * W
        pitch = (W - 2 * margin) / n
        bw = pitch * rng.uniform(0.5, 0.85)
        bh = min(bw * rng.uniform(0.3, 0.7), H / 4)
        cy0 = H * rng.uniform(0.3, 0.7)
        bg = rng.uniform(190, 235)
        img = np.full((H, W), bg, np.float64)
        yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)
        if kind == 'uneven':
            img += (rng.uniform(15, 40) * np.sin(xx / W * rng.uniform(1, 3) + rng.uniform(0, 6))
                    * np.cos(yy / H * rng.uniform(1, 3)))
        present = rng.random(n) > 0.15
        present[0] = True
        if present.sum() < 2:
            present[1] = True
        bands = []
        smile = rng.uniform(0.2, 0.6) * bh if kind == 'smile' else 0
        for lane in range(n):
            cx = margin + (lane + 0.5) * pitch
            rel = (cx - W / 2) / (W / 2)
            cy = cy0 + smile * (1 - rel * rel)
            amp = rng.uniform(15, 35) if kind == 'faint' else rng.uniform(50, 150)
            sx, sy = bw / 2, bh / 2
            px = rng.uniform(2, 4)
            prof = (np.exp(-np.abs((xx - cx) / sx) ** px * 1.2)
                    * np.exp(-((yy - cy) / sy) ** 2 * 1.2))
            if present[lane]:
                img -= amp * prof
                m = prof >= 0.3
                ys, xs = np.nonzero(m)
                box = [int(xs.min()), int(ys.min()), int(xs.max() - xs.min()),
                       int(ys.max() - ys.min())]
            else:
                box = [int(cx - sx * 0.85), int(cy - sy * 0.85), int(sx * 1.7), int(sy * 1.7)]
            bands.append({"row": 0, "lane": lane, "present": bool(present[lane]), "box": box,
                          "faint": kind == 'faint', "saturated": False})
        if kind == 'noisy':
            img += rng.normal(0, rng.uniform(8, 16), img.shape)
        else:
            img += rng.normal(0, 2, img.shape)
        img = np.clip(np.round(img), 0, 255).astype(np.uint8)
        b0 = bands[0]["box"]
        lx = int(b0[2] * rng.uniform(0, 0.08))
        ly = int(b0[3] * rng.uniform(0, 0.08))
        ref = [max(0, b0[0] - lx), max(0, b0[1] - ly), b0[2] + 2 * lx, b0[3] + 2 * ly]
        name = f"blot_{i:04d}.png"
        write_png(f"{out}/{name}", img)
        images.append({"file": name, "kind": kind, "width": W, "height": H, "bit_depth": 8,
                       "invert": True, "tags": [], "lanes": n, "rows": 1, "reference": ref,
                       "reference_lane": 0, "row": 0,
                       "bands": bands})
    json.dump({"seed": args.seed, "images": images}, open(f"{out}/truth.json", "w"))
    if args.timing_from:
        shutil.copy(os.path.join(args.timing_from, "timing.png"), os.path.join(out, "timing.png"))


if __name__ == "__main__":
    main()
