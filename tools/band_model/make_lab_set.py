#!/usr/bin/python3
"""Writes an evaluation set of lab blots (lab_blots.py) for bench/band_eval_bench.

    /usr/bin/python3 tools/band_model/make_lab_set.py --out /tmp/band_lab --count 440
    /usr/bin/python3 tools/band_model/make_lab_set.py --out /tmp/kinds_eval --kinds all \
        --seed 930001 --max-side 2400

Numpy and Debian's cjpeg/djpeg. Images come from seed 910001 by default, which no training run
uses. The kinds of lab_blots.KINDS take turns (film scans in grey and in colour, 16-bit camera
images raw and inverted, 8-bit exports with levels and gamma, clean 8-bit exports, dilution
series, close rows, tilted and smiling rows, debris), so each has count / 11 images; the tags say
what else a blot carries (dilution, close_rows, tilt, smile, debris, empty_lanes, cropped_right,
smears, uneven_background, jpeg, capture_...). With --kinds all the kinds of more_blots.py
follow (phone photos of film, fluorescence exports in 16 bits and through a colour table, wide
and mini gels, strips, doublets, total-protein stains, unequal loading, frowning rows), 40
images of each kind by default; training draws those from seed + 500 of its own small seed,
so seed 930001 is held out as well. Images are written at full size (1000 x 800 to
4000 x 3000): PNG (grey or RGB, 8 or 16 bit) or, where the blot was saved as JPEG, the JPEG file
itself, whose decoding the truth was measured on. Also `timing.png`, one 4096 x 3072 blot.

truth.json has make_eval_set.py's layout, and in addition per image "format" ("png" or "jpg"),
"channels", "capture", and per band "strength" (its peak signal over the strongest present band
of its row, in (0, 1]) and "contrast" (grey levels above the membrane around it in the program's
grey copy with the image's Invert setting). Bands of every row are listed, each with its "row";
the image's "row" is the reference's. The reference is drawn as a new user draws it: around the
first band of the row, 0 to 8 % loose on each side.
"""
import argparse
import json
import os
import sys
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blots  # noqa: E402
import lab_blots  # noqa: E402
import more_blots  # noqa: E402
from make_eval_set import loosen  # noqa: E402


def make_one(job):
    out, seed, slot, kinds, max_side = job
    kind = kinds[slot % len(kinds)]
    if kind in more_blots.KINDS:
        image, truth = more_blots.generate(seed, slot, kind=kind, max_side=max_side)
    else:
        image, truth = lab_blots.generate(seed, slot, kind=kind, max_side=max_side)
    data = truth.pop("jpeg_bytes")
    truth.pop("label")
    if data is not None:
        name = f"lab_{slot:04d}.jpg"
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    else:
        name = f"lab_{slot:04d}.png"
        blots.write_png(os.path.join(out, name), image)
    first = next(b for b in truth["bands"] if b["row"] == truth["row"] and b["lane"] == 0)
    pick = np.random.default_rng([seed, slot, 1])
    truth.update({"file": name, "format": "jpg" if data is not None else "png",
                  "reference": loosen(pick, first["box"], truth["width"], truth["height"]),
                  "reference_lane": 0})
    return truth


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--kinds", choices=("lab", "all"), default="lab",
                    help="lab: the kinds of lab_blots.py; all: those and more_blots.py's")
    ap.add_argument("--count", type=int, default=0, help="images (default 40 per kind)")
    ap.add_argument("--seed", type=int, default=910001)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--max-side", type=int, default=0,
                    help="draw every blot at most this long (default: full size)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    kinds = lab_blots.KINDS + (more_blots.KINDS if args.kinds == "all" else ())
    count = args.count or 40 * len(kinds)

    jobs = [(args.out, args.seed, slot, kinds, args.max_side or None)
            for slot in range(count)]
    with Pool(args.workers) as pool:
        entries = pool.map(make_one, jobs, chunksize=1)

    made, attempt = None, 0
    while made is None:
        rng = np.random.default_rng([args.seed, 10**6, attempt])
        p = lab_blots.draw_params(rng, "ccd_inverted16")
        p["width"], p["height"], p["lanes"] = 4096, 3072, 12
        made = lab_blots.render(rng, p)
        attempt += 1
    image = made[0]
    blots.write_png(os.path.join(args.out, "timing.png"), image)

    with open(os.path.join(args.out, "truth.json"), "w") as f:
        json.dump({"seed": args.seed, "images": entries}, f, indent=1)
    print(f"wrote {len(entries)} lab blots and timing.png to {args.out}")


if __name__ == "__main__":
    main()
