#!/usr/bin/python3
"""Reads band_eval_bench --verbose output for a lab set (make_lab_set.py) and reports what the
bench's own table does not: the model path's lane-exact images per kind, its recall by a band's
strength relative to its row's strongest and by its contrast, and the ROIs that stand on a band
of another row.

    build/bench/band_eval_bench /tmp/band_lab --model m.onnx --verbose > out.txt
    /usr/bin/python3 tools/band_model/lab_report.py /tmp/band_lab out.txt

Bands are matched as the bench matches them: the present bands of the reference's row right of
the reference, one to one with the ROIs at IoU >= 0.5, best pairs first.
"""
import argparse
import collections
import json
import os
import re


def iou(a, b):
    ax0, ay0, ax1, ay1 = a[0], a[1], a[0] + a[2], a[1] + a[3]
    bx0, by0, bx1, by1 = b[0], b[1], b[0] + b[2], b[1] + b[3]
    iw = min(ax1, bx1) - max(ax0, bx0) + 1
    ih = min(ay1, by1) - max(ay0, by0) + 1
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    return inter / ((a[2] + 1) * (a[3] + 1) + (b[2] + 1) * (b[3] + 1) - inter)


def match(bands, rois):
    pairs = sorted(((iou(b["box"], r), i, j) for i, b in enumerate(bands)
                    for j, r in enumerate(rois) if iou(b["box"], r) >= 0.5), reverse=True)
    partner, taken = {}, set()
    for _, i, j in pairs:
        if i not in partner and j not in taken:
            partner[i] = j
            taken.add(j)
    return partner


def parse(path):
    """Per file: (lane-exact on the model path, the model's ROIs)."""
    out, current = {}, None
    head = re.compile(r"^(\S+) \((\S+)\): model (\d+)/(\d+) matched.*?;")
    roi = re.compile(r"^  model ROI x (\d+) y (\d+) w (\d+) h (\d+)")
    with open(path) as f:
        for line in f:
            m = head.match(line)
            if m:
                current = m.group(1)
                exact = "lane-exact" in line.split(";")[0]
                out[current] = [exact, []]
                continue
            m = roi.match(line)
            if m and current:
                out[current][1].append([int(v) for v in m.groups()])
    return out


STRENGTH = ((0.0, 0.1, "<0.1x"), (0.1, 0.25, "0.1-0.25x"), (0.25, 0.5, "0.25-0.5x"),
            (0.5, 1.01, ">=0.5x"))
CONTRAST = ((0, 20, "12-20"), (20, 40, "20-40"), (40, 80, "40-80"), (80, 256, ">=80"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folder")
    ap.add_argument("bench_output")
    args = ap.parse_args()
    with open(os.path.join(args.folder, "truth.json")) as f:
        truth = json.load(f)["images"]
    runs = parse(args.bench_output)
    kinds = collections.defaultdict(lambda: [0, 0])
    by_strength = collections.defaultdict(lambda: [0, 0])
    by_contrast = collections.defaultdict(lambda: [0, 0])
    other_row_images, other_row_rois = 0, 0
    for t in truth:
        if t["file"] not in runs:
            continue
        exact, rois = runs[t["file"]]
        kinds[t["kind"]][0] += 1
        kinds[t["kind"]][1] += exact
        kinds["all"][0] += 1
        kinds["all"][1] += exact
        ref_lane = t["reference_lane"]
        bands = [b for b in t["bands"] if b["row"] == t["row"] and b["present"]
                 and b["lane"] > ref_lane]
        partner = match(bands, rois)
        for i, b in enumerate(bands):
            for lo, hi, name in STRENGTH:
                if lo <= b["strength"] < hi:
                    by_strength[name][0] += 1
                    by_strength[name][1] += i in partner
            for lo, hi, name in CONTRAST:
                if lo <= b["contrast"] < hi:
                    by_contrast[name][0] += 1
                    by_contrast[name][1] += i in partner
        # A ROI that matches no band of this row but one of another row.
        used = set(partner.values())
        others = [b for b in t["bands"] if b["row"] != t["row"] and b["present"]]
        n = sum(1 for j, r in enumerate(rois) if j not in used
                and any(iou(b["box"], r) >= 0.5 for b in others))
        other_row_rois += n
        other_row_images += n > 0
    print("lane-exact images on the model path, per kind:")
    for k in sorted(kinds, key=lambda k: (k != "all", k)):
        n, e = kinds[k]
        print(f"  {k:16s} {e:4d} of {n:4d} ({100.0 * e / max(1, n):5.1f} %)")
    print("recall by strength relative to the row's strongest band:")
    for _, _, name in STRENGTH:
        n, m = by_strength[name]
        print(f"  {name:10s} {m:5d} of {n:5d}  {m / max(1, n):.3f}")
    print("recall by contrast in the grey copy (grey levels):")
    for _, _, name in CONTRAST:
        n, m = by_contrast[name]
        print(f"  {name:10s} {m:5d} of {n:5d}  {m / max(1, n):.3f}")
    print(f"ROIs on a band of another row: {other_row_rois} in {other_row_images} images")


if __name__ == "__main__":
    main()
