"""Blots as they come out of the lab: film scans and camera images of whole membranes.

Numpy only (JPEG goes through Debian's `cjpeg` and `djpeg`, package libjpeg-turbo-progs). Where
blots.py draws many faults on a simple layout, this draws the layouts and captures a lab
produces: several rows of bands (other proteins) above and below the row being measured, some
only 1.5 to 3 band heights away; hand-loaded lanes whose pitch varies by +-10 % and bands whose
widths vary by +-15 %; dilution series whose row spans 100 to 200 times in signal; rows that
smile or are tilted by 1 to 3 degrees; bubbles, blotches, dust and hairs; empty wells; images
cropped tightly at the right. Each is then captured as a lab would: a chemiluminescence film
scanned in grey or in colour (fog, grain, strong bands saturated flat), a cooled camera's 16-bit
raw image (bright bands on a dark floor) or its inverted export, 8-bit exports with levels and
gamma (some with the background clipped to black), and a clean 8-bit export of strong bands; a
share of the 8-bit ones saved as JPEG at quality 45 to 90.

Every band of the measured row is visible in the program's own grey copy (BT.709 integer luma,
16-bit samples as round(v / 257), inverted when the bands are dark): at least MIN_CONTRAST grey
levels and MIN_SNR noise sigmas above its surroundings. The capture's gain is raised until that
holds (saturating the strong bands, as a longer exposure does); a blot where it cannot hold is
drawn again.

Ground truth as in blots.py: a label mask (band k of truth["bands"] is label k + 1) whose edge is
where a band reaches blots.EDGE_LEVEL of its own peak, a box per band, and per band its row,
lane, "strength" (peak signal over the strongest present band of its row) and "contrast" (grey
levels above its surroundings in the grey copy).
"""
import math
import os
import subprocess
import tempfile

import numpy as np

import blots

MIN_CONTRAST = 12.0  # grey levels
MIN_SNR = 3.0        # noise sigmas

# Kinds of lab blot: the first six name a capture, the others a layout case on a random capture.
KINDS = ("film", "film_colour", "ccd_raw16", "ccd_inverted16", "ccd_export", "ccd_clean",
         "dilution", "close_rows", "tilted", "smiling", "debris")
CAPTURES = ("film", "film_colour", "ccd_raw16", "ccd_inverted16", "ccd_export", "ccd_clean")


def draw_params(rng, kind, max_side=None):
    """Layout, capture and faults of one lab blot of `kind`. With `max_side` the blot is drawn
    smaller (everything scales with the image), as the model's 1024 frame would see it."""
    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r}")
    p = {"kind": kind}
    w = float(rng.uniform(1000, 4000))
    h = float(np.clip(w * rng.uniform(0.55, 1.0), 800, 3000))
    if max_side is not None and max(w, h) > max_side:
        s = max_side / max(w, h)
        w, h = w * s, h * s
    p["width"], p["height"] = int(w), int(h)
    p["capture"] = kind if kind in CAPTURES else str(rng.choice(
        CAPTURES[:-1] if kind == "dilution" else CAPTURES))

    fit = min(1024.0 / p["width"], 1024.0 / p["height"])
    p["margin_left"] = float(rng.uniform(0.03, 0.15))
    p["crop_right"] = bool(rng.random() < 0.2)
    p["margin_right"] = 0.0 if p["crop_right"] else float(rng.uniform(0.03, 0.15))
    usable = p["width"] * (1.0 - p["margin_left"] - p["margin_right"])
    # Lanes at least ~26 pixels apart in the model's frame.
    max_lanes = int(max(4, min(20, usable * fit // 26)))
    p["lanes"] = int(rng.integers(4, max_lanes + 1))
    p["band_fill"] = float(rng.uniform(0.5, 0.72))        # band width / pitch
    p["band_aspect"] = float(rng.uniform(0.18, 0.45))     # band height / band width
    p["other_rows"] = int(rng.integers(1, 4))
    p["close_rows"] = kind == "close_rows" or rng.random() < 0.25
    p["dilution"] = kind == "dilution" or (p["capture"] != "ccd_clean" and rng.random() < 0.2)
    p["tilt_deg"] = 0.0
    if kind == "tilted" or (kind != "smiling" and rng.random() < 0.15):
        p["tilt_deg"] = float(rng.uniform(1.0, 3.0) * rng.choice([-1.0, 1.0]))
    p["smile"] = 0.0
    if kind == "smiling" or (kind != "tilted" and rng.random() < 0.25):
        p["smile"] = float(rng.uniform(0.5 if kind == "smiling" else 0.1, 1.5)
                           * rng.choice([-1.0, 1.0]))
    p["debris"] = kind == "debris" or rng.random() < 0.3
    p["empty_lanes"] = int(rng.integers(1, 3)) if rng.random() < 0.4 else 0
    p["smears"] = bool(rng.random() < 0.4)
    p["uneven"] = bool(rng.random() < 0.5)
    p["style"] = str(rng.choice(["soft", "soft", "flat"]))
    p["jpeg_quality"] = 0
    eight_bit = p["capture"] in ("film", "film_colour", "ccd_export", "ccd_clean")
    if eight_bit and rng.random() < 0.4:
        p["jpeg_quality"] = int(rng.integers(45, 91))
    p["acquire_seed"] = int(rng.integers(0, 2**31))
    return p


def _layout(rng, p):
    """Lane centres, pitch, band width and height, row centres and the measured row."""
    w, h = p["width"], p["height"]
    n = p["lanes"]
    span = w * (1.0 - p["margin_left"] - p["margin_right"])
    pitch = span / (n - 1 + p["band_fill"])
    band_w = pitch * p["band_fill"]
    band_h = max(4.0, band_w * p["band_aspect"])
    lane_x = p["margin_left"] * w + 0.5 * band_w + np.concatenate(
        [[0.0], np.cumsum(rng.uniform(0.9, 1.1, n - 1))]) * pitch
    if p["crop_right"]:
        # The last band ends 1 pixel to a quarter band short of the right edge.
        end = w - 1 - rng.uniform(1.0, max(2.0, 0.25 * band_w))
        lane_x += end - (lane_x[-1] + 0.575 * band_w)
    else:
        lane_x *= min(1.0, (w - 0.04 * w) / (lane_x[-1] + 0.6 * band_w))

    # Rows: centre distances in band heights, close ones 1.5-3, others 3-9.
    rows = 1 + p["other_rows"]
    dists = []
    for _ in range(rows - 1):
        close = p["close_rows"] and (p["kind"] == "close_rows" or rng.random() < 0.5)
        if p["kind"] != "close_rows" and not p["close_rows"]:
            close = rng.random() < 0.1
        dists.append(rng.uniform(1.5, 3.0) if close else rng.uniform(3.0, 9.0))
    total = sum(dists) * band_h
    room = h * 0.8 - 2 * abs(p["smile"]) * band_h - abs(math.tan(math.radians(p["tilt_deg"]))) * w
    if total > room and total > 0:
        # Too tall: shrink the far distances only (close rows stay close).
        far = sum(d for d in dists if d >= 3.0) * band_h
        near = total - far
        k = max(0.2, (room - near) / far) if far > 0 else 1.0
        dists = [d if d < 3.0 else max(3.0, d * k) for d in dists]
        total = sum(dists) * band_h
    top = rng.uniform(0.1 * h, max(0.1 * h + 1, 0.9 * h - total))
    row_y = top + np.concatenate([[0.0], np.cumsum(dists)]) * band_h
    row_y = np.clip(row_y, band_h, h - band_h)
    ref_row = int(rng.integers(0, rows))
    return lane_x, pitch, band_w, band_h, row_y, ref_row


def render(rng, p, gain_boost=1.0, hooks=None):
    """Draws the lab blot described by `p`. Returns (image, truth): image uint8 or uint16, (H, W)
    or (H, W, 3); truth as in blots.render plus "capture", "channels", "jpeg_quality" (0: none)
    with "jpeg_bytes" (the file whose decoding `image` is), per band "strength" and
    "contrast", and "row": the measured row. None when the measured row cannot be
    made visible (draw again).

    `hooks` lets other layouts and captures reuse the drawing (see more_blots.py): "layout"
    replaces _layout, "strengths" (rng, p, strengths, ref_row) changes the peak signals, "extra"
    (rng, p, extra, geometry) adds membrane signal, "capture" replaces _capture; p["band_scale"]
    ((rows, lanes) factors) widens single bands, p["full_rows"] keeps
    every other row's band in its lane, p["width_jitter"]
    sets how much band widths vary (+-15 %) and p["steep"] gives every band flat tops."""
    hooks = hooks or {}
    w, h = p["width"], p["height"]
    lane_x, pitch, band_w, band_h, row_y, ref_row = hooks.get("layout", _layout)(rng, p)
    n, rows = p["lanes"], len(row_y)
    xc, yc = 0.5 * w, 0.5 * h
    tan_t = math.tan(math.radians(p["tilt_deg"]))

    empty_all, empty_ref = set(), set()
    if p["empty_lanes"] and n >= 4:
        for lane in rng.choice(np.arange(1, n - 1), size=min(p["empty_lanes"], n - 2),
                               replace=False):
            (empty_all if rng.random() < 0.7 else empty_ref).add(int(lane))

    # Peak signal per band, the measured row's strongest 1.
    strengths = np.zeros((rows, n))
    ratio = rng.uniform(100.0, 200.0)
    dilution = np.exp(np.linspace(0.0, -math.log(ratio), n))
    if rng.random() < 0.3:
        dilution = dilution[::-1]
    for r in range(rows):
        if p["dilution"]:
            # The whole lysate is diluted: every row falls along the lanes.
            strengths[r] = dilution * rng.uniform(0.9, 1.1, n) * (
                1.0 if r == ref_row else rng.uniform(0.3, 1.5))
        elif r == ref_row and p["capture"] == "ccd_clean":
            strengths[r] = rng.uniform(0.75, 1.0, n)
        elif r == ref_row:
            strengths[r] = rng.uniform(0.3, 1.0, n)
            if rng.random() < 0.3:
                strengths[r, rng.integers(0, n)] = rng.uniform(0.08, 0.25)
        else:
            strengths[r] = rng.uniform(0.3, 1.0, n) * rng.uniform(0.4, 1.6)
    if "strengths" in hooks:
        strengths = hooks["strengths"](rng, p, strengths, ref_row)
    strengths[ref_row] /= strengths[ref_row].max()

    ys = np.arange(h, dtype=np.float32)[:, None]
    xs = np.arange(w, dtype=np.float32)[None, :]
    bands = []
    drawn = []  # per present band: (index, y0, y1, x0, x1, shape)
    for r in range(rows):
        for lane in range(n):
            present = lane not in empty_all and not (r == ref_row and lane in empty_ref)
            if r != ref_row and not p.get("full_rows") and rng.random() < 0.1 and lane > 0:
                present = False
            if r == ref_row and lane == 0:
                present = True  # the user draws the reference around the row's first band
            jitter = p.get("width_jitter", 0.15)
            hw = 0.5 * band_w * rng.uniform(1.0 - jitter, 1.0 + jitter)
            hh = 0.5 * band_h * rng.uniform(0.88, 1.12)
            if "band_scale" in p:
                hw *= p["band_scale"][r][lane]
            lx = lane_x[lane] + rng.uniform(-0.02, 0.02) * pitch
            rel = (lx - xc) / (0.5 * w)
            cy = row_y[r] + p["smile"] * band_h * rel * rel + tan_t * (lx - xc) \
                + rng.uniform(-0.05, 0.05) * band_h
            cx = lx - tan_t * (cy - yc)
            entry = {"row": r, "lane": lane, "present": False,
                     "box": blots._nominal_box(cx, cy, hw, hh, w, h), "faint": False,
                     "saturated": False, "strength": 0.0, "contrast": 0.0}
            bands.append(entry)
            if not present:
                continue
            if p["style"] == "soft" and not (r == ref_row and p["dilution"]) \
                    and not p.get("steep"):
                px_pow, py_pow = rng.uniform(1.5, 3.5), rng.uniform(1.2, 2.2)
            else:
                # Flat tops and steep flanks: a dilution row's strong bands would otherwise
                # bloom over their neighbours once the faint ones are exposed to be seen.
                px_pow, py_pow = rng.uniform(3.5, 7.0), rng.uniform(2.0, 3.5)
            curve = p["smile"] * band_h * 0.15 * rng.uniform(0.0, 1.0)
            bx0, bx1 = int(max(0, cx - 3 * hw)), int(min(w, cx + 3 * hw + 1))
            by0 = int(max(0, cy - 4 * hh - abs(curve) - abs(tan_t) * hw - 2))
            by1 = int(min(h, cy + 4 * hh + abs(curve) + abs(tan_t) * hw + 3))
            if bx0 >= bx1 or by0 >= by1:
                continue
            lxw, lyw = xs[:, bx0:bx1], ys[by0:by1, :]
            u = (lxw - cx) / hw
            shape = (blots._profile(u * hw, hw, px_pow)
                     * blots._profile(lyw - cy - tan_t * (lxw - cx) - curve * u * u, hh, py_pow)
                     ).astype(np.float32)
            entry["present"] = True
            entry["strength"] = float(strengths[r, lane])
            drawn.append((len(bands) - 1, by0, by1, bx0, bx1, shape))

    # Membrane marks that are not bands: lane smears trailing from a band, blotches (darker)
    # and bubbles (no transfer: lighter), the last two kept off the measured row.
    extra = np.zeros((h, w), np.float32)
    if p["smears"]:
        for _ in range(int(rng.integers(1, 5))):
            lane = int(rng.integers(0, n))
            r = int(rng.integers(0, rows))
            sx, sy = lane_x[lane], row_y[r]
            length = rng.uniform(2.0, 10.0) * band_h
            hw = 0.5 * band_w * rng.uniform(0.7, 1.0)
            d = (ys - sy) / length * (1.0 if rng.random() < 0.8 else -1.0)
            streak = (np.where(d >= 0, np.exp(-3.0 * np.maximum(d, 0.0)), 0.0)
                      * blots._profile(xs - sx, hw, 2.0, 0.5))
            extra += float(rng.uniform(0.02, 0.1) * strengths[r].max()) * streak.astype(np.float32)
    reach = abs(p["smile"]) * band_h + abs(tan_t) * w
    ref_span = (row_y[ref_row] - 2.0 * band_h - reach, row_y[ref_row] + 2.0 * band_h + reach)
    if p["debris"]:
        for _ in range(int(rng.integers(1, 6))):
            rad = rng.uniform(0.5, 3.0) * band_h
            bx, by = rng.uniform(0, w), rng.uniform(0, h)
            if ref_span[0] - rad < by < ref_span[1] + rad:
                continue
            x_lo, x_hi = int(max(0, bx - 3 * rad)), int(min(w, bx + 3 * rad + 1))
            y_lo, y_hi = int(max(0, by - 3 * rad)), int(min(h, by + 3 * rad + 1))
            if x_lo >= x_hi or y_lo >= y_hi:
                continue
            dd = ((xs[:, x_lo:x_hi] - bx) ** 2 + (ys[y_lo:y_hi] - by) ** 2) / (rad * rad)
            if rng.random() < 0.5:  # a blotch
                extra[y_lo:y_hi, x_lo:x_hi] += float(rng.uniform(0.03, 0.3)) * np.exp(-dd)
            else:  # a bubble: lighter inside, a thin darker rim
                extra[y_lo:y_hi, x_lo:x_hi] += float(rng.uniform(-0.08, -0.02)) * (dd < 1.0) + \
                    float(rng.uniform(0.0, 0.08)) * np.exp(-((np.sqrt(dd) - 1.0) * rad / 2.0) ** 2)

    if "extra" in hooks:
        hooks["extra"](rng, p, extra, {"lane_x": lane_x, "row_y": row_y, "band_w": band_w,
                                       "band_h": band_h, "strengths": strengths,
                                       "ref_row": ref_row})

    # Capture, raising the gain (a longer exposure) until every band of the measured row is
    # visible; past a 6-fold gain the bands still too faint are loaded more instead.
    gain = gain_boost
    label = np.zeros((h, w), np.uint16)
    for attempt in range(8):
        signal = extra.copy()
        for k, y0, y1, x0, x1, shape in drawn:
            signal[y0:y1, x0:x1] += bands[k]["strength"] * shape
        image, grey, resp = hooks.get("capture", _capture)(
            np.random.default_rng(p["acquire_seed"]), p, signal, gain, band_h, ref_span)
        label[:] = 0
        for k, y0, y1, x0, x1, shape in drawn:
            b = bands[k]
            # The band's edge: where its own response reaches EDGE_LEVEL of its peak's.
            top = resp(b["strength"] * float(shape.max()))
            mask = resp(b["strength"] * shape) >= blots.EDGE_LEVEL * top
            myy, mxx = np.nonzero(mask)
            if myy.size == 0:
                b["present"] = False
                continue
            label[y0:y1, x0:x1][mask] = k + 1
        # Boxes from the finished mask: where two bands' edges overlap, the later one has the
        # pixels.
        for k, y0, y1, x0, x1, _ in drawn:
            myy, mxx = np.nonzero(label[y0:y1, x0:x1] == k + 1)
            if myy.size == 0:
                bands[k]["present"] = False
                continue
            bands[k]["box"] = [int(x0 + mxx.min()), int(y0 + myy.min()),
                               int(mxx.max() - mxx.min()), int(myy.max() - myy.min())]
        _measure(bands, label, grey)
        ref_bands = [b for b in bands if b["row"] == ref_row and b["present"]]
        if not ref_bands or not ref_bands[0]["lane"] == 0:
            return None
        short = [b for b in ref_bands if b["contrast"] < _need(b)]
        if not short:
            break
        if p["capture"] == "ccd_clean" or attempt == 7:
            return None
        worst = min(max(b["contrast"], 0.5) / _need(b) for b in short)
        if gain < 6.0 * gain_boost:
            gain *= min(4.0, max(1.3, 1.25 / worst))
        else:
            for b in short:
                b["strength"] *= min(4.0, max(1.3, 1.25 * _need(b) / max(b["contrast"], 0.5)))

    # Neighbours in the measured row stay apart, in the image and in the model's frame (a
    # strong band exposed long enough for the faint ones may bloom over its neighbour: drawn
    # again).
    fit = min(1024.0 / w, 1024.0 / h)
    row = sorted((b for b in bands if b["row"] == ref_row and b["present"]),
                 key=lambda b: b["lane"])
    for a, b in zip(row, row[1:]):
        if b["box"][0] - (a["box"][0] + a["box"][2]) - 1 < max(2.0, 2.0 / fit):
            return None

    # A band of another row too faint to be seen is no band for the truth either.
    for k, b in enumerate(bands):
        if b["present"] and b["row"] != ref_row and b["contrast"] < max(6.0, 2.0 * b["_sigma"]):
            b["present"] = False
            label[label == k + 1] = 0

    # Strength relative to the strongest present band of the same row.
    for r in range(rows):
        row = [b for b in bands if b["row"] == r and b["present"]]
        top = max((b["strength"] for b in row), default=0.0)
        for b in row:
            b["strength"] = float(b["strength"] / top) if top > 0 else 0.0
            b["faint"] = b["strength"] < 0.25
    for b in bands:
        b["saturated"] = bool(b["present"] and b.get("_flat", False))
        b.pop("_flat", None)
        b.pop("_sigma", None)
        if not b["present"]:
            b["strength"], b["contrast"] = 0.0, 0.0

    tags = []
    if p["dilution"]:
        tags.append("dilution")
    if p["close_rows"]:
        tags.append("close_rows")
    if p["tilt_deg"]:
        tags.append("tilt")
    if abs(p["smile"]) >= 0.5:
        tags.append("smile")
    if p["debris"]:
        tags.append("debris")
    if empty_all or empty_ref:
        tags.append("empty_lanes")
    if p["crop_right"]:
        tags.append("cropped_right")
    if p["smears"]:
        tags.append("smears")
    if p["uneven"]:
        tags.append("uneven_background")
    if p["jpeg_quality"]:
        tags.append("jpeg")
    tags.append("capture_" + p["capture"])
    channels = image.shape[2] if image.ndim == 3 else 1
    truth = {"width": w, "height": h, "bit_depth": 16 if image.dtype == np.uint16 else 8,
             "channels": channels, "invert": p["_invert"], "lanes": n, "rows": rows,
             "row": ref_row, "kind": p["kind"], "capture": p["capture"],
             "jpeg_quality": p["jpeg_quality"], "bands": bands, "tags": tags, "label": label,
             "lane_pitch": float(pitch), "band_height": float(band_h),
             "jpeg_bytes": p.get("_jpeg")}
    return image, truth


def _need(b):
    """How far a band's contrast must reach: MIN_CONTRAST and MIN_SNR sigmas."""
    return max(MIN_CONTRAST, MIN_SNR * b["_sigma"])


def membrane(rng, p, h, w, band_h, ref_span):
    """The membrane's uneven background (a smooth field about 0) and the dust and hairs on the
    film or the imager's glass (mostly kept off the measured row's span `ref_span`)."""
    scale = min(w, h) / 1000.0
    ys = np.arange(h, dtype=np.float32)[:, None]
    xs = np.arange(w, dtype=np.float32)[None, :]
    uneven = np.zeros((h, w), np.float32)
    if p["uneven"]:
        uneven += blots.smooth_field(rng, h, w, int(rng.integers(2, 5)),
                                     float(rng.uniform(0.3, 1.0)))
        gx, gy = rng.uniform(-0.5, 0.5, 2)
        uneven += gx * (xs / w - 0.5) + gy * (ys / h - 0.5)
    else:
        uneven += blots.smooth_field(rng, h, w, 3, float(rng.uniform(0.0, 0.2)))

    marks = np.zeros((h, w), np.float32)
    if p["debris"]:
        lo, hi = ref_span
        for _ in range(int(rng.integers(10, 60) * max(1.0, scale))):
            size = max(1, int(round(math.exp(rng.uniform(0.0, math.log(max(2.0, 0.4 * band_h)))))))
            sx, sy = int(rng.uniform(0, w)), int(rng.uniform(0, h))
            if lo - size < sy < hi + size and rng.random() < 0.8:
                continue
            marks[sy:sy + size, sx:sx + size] += float(rng.uniform(0.2, 0.8))
        for _ in range(int(rng.integers(1, 4))):  # hairs: long thin curved strokes
            t = np.linspace(0.0, 1.0, 4000)
            ln = rng.uniform(0.1, 0.5) * max(w, h)
            ang = rng.uniform(0, math.pi)
            bend = rng.uniform(-0.3, 0.3) * ln
            fx = rng.uniform(0, w) + math.cos(ang) * ln * t - math.sin(ang) * bend * t * t
            fy = rng.uniform(0, h) + math.sin(ang) * ln * t + math.cos(ang) * bend * t * t
            ok = (fx >= 0) & (fx < w - 1) & (fy >= 0) & (fy < h - 1)
            thick = max(1, int(round(rng.uniform(1.0, 3.0) * scale)))
            s = float(rng.uniform(0.2, 0.7))
            for dx in range(thick):
                marks[fy[ok].astype(np.int64),
                      np.minimum(w - 1, fx[ok].astype(np.int64) + dx)] = s

    return uneven, marks


def _capture(rng, p, signal, gain, band_h, ref_span):
    """The membrane's signal as the capture records it. Returns (image, the program's grey copy
    with the Invert setting the image needs (bands bright), the capture's response: grey levels
    over the membrane as a function of a band's signal)."""
    h, w = signal.shape
    scale = min(w, h) / 1000.0
    cap = p["capture"]
    uneven, marks = membrane(rng, p, h, w, band_h, ref_span)

    if cap in ("film", "film_colour"):
        # Density on film: fog, then the exposure saturating toward dmax; grain.
        fog = float(rng.uniform(0.03, 0.25))
        dmax = float(rng.uniform(0.85, 1.0))
        g = gain * float(rng.uniform(1.5, 4.0))
        dens = fog + 0.08 * uneven + (dmax - fog) * (1.0 - np.exp(-g * signal))
        grain = rng.normal(0.0, 1.0, (h, w)).astype(np.float32)
        grain = blots.gaussian_blur(grain, rng.uniform(0.6, 1.6) * max(1.0, scale * 0.6))
        grain *= float(rng.uniform(0.006, 0.025)) / max(1e-6, float(grain.std()))
        dens = np.clip(dens + grain * (0.5 + dens) + marks, 0.0, 1.0)
        light = 1.0 - dens  # the scanner's value
        if cap == "film":
            image = np.round(light * 255.0).astype(np.uint8)
        else:
            tint = np.array([rng.uniform(0.85, 1.0), rng.uniform(0.9, 1.0),
                             rng.uniform(0.95, 1.0)], np.float32)
            shade = np.array([rng.uniform(0.0, 0.1), rng.uniform(0.0, 0.08),
                              rng.uniform(0.05, 0.2)], np.float32)
            rgb = light[:, :, None] * tint + (1.0 - light[:, :, None]) * shade
            rgb += rng.normal(0.0, 0.004, (h, w, 3)).astype(np.float32)
            image = np.round(np.clip(rgb, 0, 1) * 255.0).astype(np.uint8)
        invert = True

        def resp(s):
            return 1.0 - np.exp(-g * s)
    else:
        # A cooled camera: counts over a dark floor, shot and read noise, 16 bits.
        floor = float(rng.uniform(300.0, 3000.0))
        base_peak = float(rng.uniform(0.3, 1.2)) * 65535.0
        peak = base_peak * gain
        counts = floor * (1.0 + 0.3 * uneven) + peak * signal * (1.0 + 0.15 * uneven)
        read = float(rng.uniform(30.0, 200.0))
        shot = float(rng.uniform(0.5, 3.0))
        counts = counts + rng.normal(0.0, 1.0, (h, w)).astype(np.float32) * np.sqrt(
            read * read + shot * np.maximum(counts, 0.0))
        counts = counts + marks * base_peak * 0.5
        if cap in ("ccd_raw16", "ccd_inverted16"):
            v = np.clip(np.round(counts), 0, 65535).astype(np.uint16)
            invert = cap == "ccd_inverted16"
            image = (65535 - v).astype(np.uint16) if invert else v

            def resp(s):
                return np.minimum(peak * s, 65535.0 - floor)
        elif cap == "ccd_export":
            # Levels: black point near the floor (above it: the background clipped), white
            # point below the strongest band; then gamma; 8 bits; often inverted.
            sigma = math.sqrt(read * read + shot * floor)
            black = floor + float(rng.uniform(-4.0, 2.5)) * sigma
            white = black + max(8.0 * sigma, base_peak * float(rng.uniform(0.2, 0.9)) / gain)
            gam = float(rng.uniform(0.45, 1.0))
            v = np.clip((counts - black) / (white - black), 0.0, 1.0) ** gam
            invert = bool(rng.random() < 0.5)
            image = np.round((1.0 - v if invert else v) * 255.0).astype(np.uint8)

            def resp(s):
                return np.clip((floor + peak * s - black) / (white - black), 0.0, 1.0) ** gam
        else:
            # A clean export: the strongest band 180-238 levels over the membrane, noise
            # sigma 1.4 levels.
            base = float(rng.uniform(3.0, 25.0))
            contrast = float(rng.uniform(180.0, 238.0))
            v = base + contrast * signal * (1.0 + 0.05 * uneven) + rng.normal(0.0, 1.4, (h, w))
            v = np.clip(v + marks * 80.0, 0, 255)
            invert = bool(rng.random() < 0.5)
            image = np.round(255.0 - v if invert else v).astype(np.uint8)

            def resp(s):
                return np.minimum(contrast * s, 255.0 - base)
    p["_invert"] = invert
    if p["jpeg_quality"]:
        p["_jpeg"] = encode_jpeg(image, p["jpeg_quality"])
        image = decode_jpeg(p["_jpeg"], image.ndim == 3)
    return image, grey_copy(image, invert), resp


def grey_copy(image, invert):
    """The program's 8-bit grey copy: BT.709 integer luma of 8-bit samples (16-bit ones first
    brought to 8 bits as round(v / 257)), inverted when asked."""
    if image.ndim == 2:
        return blots.to_gray8(image, invert)
    c = [blots.to_gray8(image[:, :, i], False).astype(np.uint32) for i in range(3)]
    g = ((2126 * c[0] + 7152 * c[1] + 722 * c[2]) // 10000).astype(np.uint8)
    return (255 - g) if invert else g


def _measure(bands, label, grey):
    """Each present band's contrast in the grey copy: the median of its core (the middle of its
    box) over the median of the membrane around it, and that membrane's noise sigma."""
    h, w = grey.shape
    g = grey.astype(np.float32)
    for k, b in enumerate(bands, start=1):
        if not b["present"]:
            continue
        x, y, bw, bh = b["box"]
        cx0, cx1 = x + int(0.3 * bw), x + bw - int(0.3 * bw) + 1
        cy0, cy1 = y + int(0.3 * bh), y + bh - int(0.3 * bh) + 1
        core = g[cy0:cy1, cx0:cx1][label[cy0:cy1, cx0:cx1] == k]
        if core.size == 0:
            core = g[label == k]
        px, py = max(3, int(0.3 * bw)), max(4, int(1.0 * bh))
        ix, iy = max(2, int(0.1 * bw)), max(2, int(0.2 * bh))
        wx0, wx1 = max(0, x - px), min(w, x + bw + px + 1)
        wy0, wy1 = max(0, y - py), min(h, y + bh + py + 1)
        win = g[wy0:wy1, wx0:wx1]
        free = label[wy0:wy1, wx0:wx1] == 0
        inner = np.zeros_like(free)
        inner[max(0, y - iy - wy0):max(0, y + bh + iy + 1 - wy0),
              max(0, x - ix - wx0):max(0, x + bw + ix + 1 - wx0)] = True
        ring = win[free & ~inner]
        if ring.size < 8:
            ring = win[free]
        if ring.size == 0:
            b["contrast"], b["_sigma"] = 0.0, 0.0
            continue
        med = float(np.median(ring))
        b["_sigma"] = float(1.4826 * np.median(np.abs(ring - med)))
        b["contrast"] = float(np.median(core) - med)
        b["_flat"] = bool(np.mean(core >= 254) > 0.3)


def jpeg_round_trip(image, quality):
    """The 8-bit image as a JPEG file of that quality would decode (libjpeg-turbo)."""
    data = encode_jpeg(image, quality)
    return decode_jpeg(data, image.ndim == 3)


def _pnm(image):
    h, w = image.shape[:2]
    magic = b"P6" if image.ndim == 3 else b"P5"
    return magic + f"\n{w} {h}\n255\n".encode() + np.ascontiguousarray(image, np.uint8).tobytes()


def encode_jpeg(image, quality):
    return subprocess.run(["cjpeg", "-quality", str(int(quality))], input=_pnm(image),
                          capture_output=True, check=True).stdout


def decode_jpeg(data, colour):
    out = subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True, check=True).stdout
    # Header: magic, width, height, maxval, each followed by one whitespace byte.
    parts, pos = [], 0
    while len(parts) < 4:
        while out[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not out[end:end + 1].isspace():
            end += 1
        parts.append(out[pos:end])
        pos = end
    pos += 1
    w, h = int(parts[1]), int(parts[2])
    ch = 3 if parts[0] == b"P6" else 1
    a = np.frombuffer(out[pos:pos + w * h * ch], np.uint8)
    return a.reshape((h, w, 3) if ch == 3 else (h, w)).copy()


def generate(seed, index, kind=None, max_side=None, kinds=KINDS, draw=None, paint=None):
    """Lab blot `index` of the stream `seed` (kind in turn when not given), drawn again from the
    same stream until its measured row is visible. Other generators on this drawing pass their
    own `kinds`, `draw` (draw_params) and `paint` (render)."""
    kind = kind or kinds[index % len(kinds)]
    draw, paint = draw or draw_params, paint or render
    attempt = 0
    while True:
        rng = np.random.default_rng([seed, index, attempt])
        p = draw(rng, kind, max_side=max_side)
        out = paint(rng, p)
        if out is not None:
            return out
        attempt += 1
