"""Synthetic Western blot images with their ground truth, and the program's own preprocessing.

Numpy only (the tests run where torch is absent). Every image is drawn from first principles:
a membrane whose darkness varies smoothly, lanes of bands with soft flat-topped profiles, and
the faults real blots have (smiles, tilted lanes, blur, blotches, grain, camera noise, specks,
smears, saturation). All randomness comes from one numpy Generator, so a seed gives the same
image bit for bit.

Coordinates: x to the right, y downward, in image pixels. A band's ground-truth mask is the set
of pixels where its contribution reaches half of its own peak (after saturation), so the mask is
what a reader would call "the band"; its box is the mask's least and greatest x and y.
"""
import math
import struct
import zlib

import numpy as np

# Difficulty tags an image can carry; the evaluation reports each subset.
TAGS = ("uneven_background", "faint_bands", "missing_bands", "smears", "noise", "specks",
        "saturated", "smile", "tilt", "blur", "many_lanes", "sixteen_bit", "bright_bands",
        "dust", "blank_membrane", "empty_lanes", "edge_bands", "wide_gaps", "narrow_gaps",
        "soft_bands", "flat_bands", "sharp_bands", "drawn_gel", "contrast_stretched",
        "thresholded_look")


# ---------------------------------------------------------------------------------------------
# Small image helpers


def box_blur_axis(a, radius, axis):
    """Mean over a window of 2 * radius + 1 along one axis, edges repeated."""
    if radius <= 0:
        return a
    pad = [(0, 0)] * a.ndim
    pad[axis] = (radius + 1, radius)
    c = np.cumsum(np.pad(a, pad, mode="edge"), axis=axis, dtype=np.float64)
    n = a.shape[axis]
    hi = np.take(c, np.arange(2 * radius + 1, 2 * radius + 1 + n), axis=axis)
    lo = np.take(c, np.arange(0, n), axis=axis)
    return ((hi - lo) / (2 * radius + 1)).astype(np.float32)


def gaussian_blur(a, sigma):
    """Three box passes per axis approximate a Gaussian of the given sigma (pixels)."""
    if sigma < 0.3:
        return a
    # Three boxes of width w have variance 3 * (w^2 - 1) / 12.
    r = max(1, int(round((math.sqrt(4.0 * sigma * sigma + 1.0) - 1.0) / 2.0)))
    for axis in (0, 1):
        for _ in range(3):
            a = box_blur_axis(a, r, axis)
    return a


def smooth_field(rng, h, w, cells, amplitude):
    """A smooth random field: Gaussian values on a coarse grid, bilinearly enlarged."""
    grid = rng.normal(0.0, 1.0, (cells + 1, cells + 1)).astype(np.float32)
    field = _linear_matrix(cells + 1, h) @ grid @ _linear_matrix(cells + 1, w).T
    field -= field.mean()
    peak = np.abs(field).max()
    if peak > 0:
        field *= amplitude / peak
    return field.astype(np.float32)


def _linear_matrix(src, dst):
    """Linear interpolation weights from src samples spread over dst samples (ends aligned)."""
    pos = np.linspace(0.0, src - 1.0, dst)
    i0 = np.minimum(np.floor(pos).astype(np.int64), src - 1)
    i1 = np.minimum(i0 + 1, src - 1)
    f = (pos - i0).astype(np.float32)
    m = np.zeros((dst, src), np.float32)
    m[np.arange(dst), i0] += 1.0 - f
    m[np.arange(dst), i1] += f
    return m


# ---------------------------------------------------------------------------------------------
# The blot

# A band's edge: the share of its own peak at which a reader (or Otsu on a clean blot) puts the
# band's border. Half the peak lies well inside what people draw around a band.
EDGE_LEVEL = 0.3

# Kinds of blot: "mixed" draws every fault at random; the others force one case on top of the
# random draw, so that an evaluation set can hold each case in turn.
KINDS = ("mixed", "clean", "uneven", "faint", "noisy", "smile", "wide_gaps", "narrow_gaps",
         "empty_lanes", "flat", "sharp", "saturated", "stretched", "thresholded", "edge", "dust",
         "blank", "drawn")


def _profile(d, half, power, level=EDGE_LEVEL):
    """1 at the centre, exactly `level` at distance `half`, flat-topped for larger powers."""
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + (1.0 / level - 1.0) * np.power(np.abs(d) / half, 2.0 * power))


def draw_params(rng, max_side=2048, min_side=320, kind="mixed"):
    """Random layout and fault choices for one blot of the given kind (see KINDS)."""
    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r}")
    p = {"kind": kind}
    long_side = int(rng.integers(min_side, max_side + 1))
    aspect = float(np.exp(rng.uniform(math.log(0.45), math.log(2.6))))  # width / height
    if aspect >= 1.0:
        w, h = long_side, max(96, int(long_side / aspect))
    else:
        h, w = long_side, max(96, int(long_side * aspect))
    p["width"], p["height"] = w, h
    # Lanes must stay at least ~22 pixels apart in the 1024 frame the model sees.
    fitted_w = w * min(1024.0 / w, 1024.0 / h)
    p["margin_left"] = float(rng.uniform(0.02, 0.12))
    p["margin_right"] = float(rng.uniform(0.02, 0.12))
    usable = fitted_w * (1.0 - p["margin_left"] - p["margin_right"])
    max_lanes = int(max(2, min(24, usable // 22)))
    p["lanes"] = int(rng.integers(2, max_lanes + 1))
    p["rows"] = int(rng.integers(1, 5))
    # Space between neighbouring bands' edges as a share of the band width: half the blots as
    # bands of 50-85 % of the lane pitch, the others anywhere from touching to 1.5 band widths.
    if rng.random() < 0.5:
        p["gap_ratio"] = 1.0 / float(rng.uniform(0.5, 0.85)) - 1.0
    else:
        p["gap_ratio"] = float(rng.uniform(0.0, 1.5))
    p["dark_bands"] = bool(rng.random() < 0.7)  # dark bands on a light membrane
    p["bit_depth"] = 16 if rng.random() < 0.3 else 8
    p["uneven"] = bool(rng.random() < 0.4)
    p["faint"] = bool(rng.random() < 0.35)
    p["missing"] = bool(rng.random() < 0.35)
    p["smile"] = bool(rng.random() < 0.35)
    p["tilt"] = bool(rng.random() < 0.25)
    p["blur"] = bool(rng.random() < 0.4)
    p["smears"] = bool(rng.random() < 0.3)
    p["noise"] = bool(rng.random() < 0.4)
    p["specks"] = bool(rng.random() < 0.4)
    p["saturated"] = bool(rng.random() < 0.2)
    p["empty_lanes"] = bool(rng.random() < 0.2)
    p["dust"] = bool(rng.random() < 0.3)
    p["edge"] = bool(rng.random() < 0.1)
    p["blank"] = bool(rng.random() < 0.04)
    style = rng.random()
    p["style"] = "soft" if style < 0.6 else ("flat" if style < 0.8 else "sharp")
    tone = rng.random()
    p["tone"] = "plain" if tone < 0.8 else ("stretched" if tone < 0.92 else "thresholded")
    p["digital"] = False

    if kind == "clean":
        for key in ("uneven", "faint", "missing", "smile", "tilt", "blur", "smears", "noise",
                    "specks", "saturated", "empty_lanes", "dust", "edge", "blank"):
            p[key] = False
        p["style"], p["tone"] = "soft", "plain"
    elif kind in ("uneven", "faint", "smile", "saturated", "empty_lanes", "dust", "edge",
                  "blank"):
        p[kind] = True
    elif kind == "noisy":
        p["noise"] = p["specks"] = True
    elif kind == "wide_gaps":
        p["gap_ratio"] = float(rng.uniform(1.0, 1.5))
    elif kind == "narrow_gaps":
        p["gap_ratio"] = float(rng.uniform(0.0, 0.2))
    elif kind in ("flat", "sharp"):
        p["style"] = kind
    elif kind in ("stretched", "thresholded"):
        p["tone"] = kind
    elif kind == "drawn":
        # A test gel drawn by hand: flat rectangles on a plain ground, gaps of half a band.
        for key in ("uneven", "faint", "missing", "smile", "tilt", "blur", "smears", "noise",
                    "specks", "saturated", "empty_lanes", "dust", "edge", "blank"):
            p[key] = False
        p["style"], p["tone"], p["digital"] = "drawn", "plain", True
        p["gap_ratio"] = float(rng.uniform(0.45, 0.55))
        p["bit_depth"] = 8
        p["lanes"] = int(rng.integers(2, min(12, max_lanes) + 1))
        p["rows"] = int(rng.integers(1, 4))
    if kind not in ("mixed", "blank"):
        p["blank"] = False
    if kind == "saturated" and p["tone"] == "thresholded":
        p["tone"] = "plain"
    if p["tone"] == "thresholded":
        p["faint"] = False  # a threshold leaves nothing of them
        p["saturated"] = False
    if p["saturated"] and p["gap_ratio"] < 0.3:
        p["gap_ratio"] = float(rng.uniform(0.3, 1.5))  # saturated bands bleed into narrow gaps
    return p


def _lane_centres(p, w):
    """Lane centres, spread evenly between the margins, and the pitch."""
    n = p["lanes"]
    x0 = p["margin_left"] * w
    x1 = w - p["margin_right"] * w
    pitch = (x1 - x0) / n
    return x0 + pitch * (np.arange(n) + 0.5), pitch


def render(rng, p):
    """Draws the blot described by `p`.

    Returns (image, truth): image is a uint8 or uint16 array (H, W), truth a dict with the
    label mask (uint16, 0 background, k = band k - 1 of truth["bands"]), the bands and tags.
    """
    w, h = p["width"], p["height"]
    fit = min(1024.0 / w, 1024.0 / h)
    scale = min(w, h) / 512.0  # size of blemishes relative to the image
    ys = np.arange(h, dtype=np.float32)[:, None]
    xs = np.arange(w, dtype=np.float32)[None, :]

    # Membrane darkness: 0 white, 1 black (film) or, for bright bands, the dark imager floor.
    base = float(rng.uniform(0.03, 0.3))
    bg = np.full((h, w), base, np.float32)
    gx, gy = rng.uniform(-0.08, 0.08, 2)
    if p["digital"]:
        gx = gy = 0.0
    elif p["uneven"]:
        gx, gy = rng.uniform(-0.35, 0.35, 2)
        bg += smooth_field(rng, h, w, int(rng.integers(2, 6)), float(rng.uniform(0.1, 0.3)))
        if rng.random() < 0.5:  # a vignette, as under uneven illumination
            r2 = ((xs / w - 0.5) ** 2 + (ys / h - 0.5) ** 2) / 0.5
            bg += float(rng.uniform(0.05, 0.25)) * r2
    else:
        bg += smooth_field(rng, h, w, 3, float(rng.uniform(0.0, 0.04)))
    bg += gx * (xs / w - 0.5) + gy * (ys / h - 0.5)
    bg = np.clip(bg, 0.0, 0.75)

    # Lanes: pitch from the margins, band width from the gap ratio, never closer than two
    # pixels (in the image and in the model's frame) so that neighbours stay apart.
    n_lanes, n_rows = p["lanes"], p["rows"]
    lane_x, pitch = _lane_centres(p, w)
    min_gap = max(2.0, 2.0 / fit)
    band_w = min(pitch / (1.0 + p["gap_ratio"]), pitch - min_gap)
    gap = pitch - band_w
    lane_x = lane_x + rng.uniform(-1.0, 1.0, n_lanes) * min(0.06 * pitch, 0.25 * (gap - min_gap))
    half_w = 0.5 * band_w * rng.uniform(0.92, 1.0, n_lanes)
    tilt = rng.uniform(-0.04, 0.04) if p["tilt"] else 0.0

    # Band rows: heights and centres, kept apart by several band heights.
    top, bottom = rng.uniform(0.06, 0.2) * h, h - rng.uniform(0.06, 0.2) * h
    slot = (bottom - top) / n_rows
    band_h = min(slot * rng.uniform(0.12, 0.3), band_w * 0.7)
    band_h = max(band_h, 4.0 / fit, 4.0)
    row_y = top + slot * (np.arange(n_rows) + 0.5) + rng.uniform(-0.12, 0.12, n_rows) * slot
    smile = rng.uniform(0.2, 1.0) * band_h * rng.choice([-1.0, 1.0]) if p["smile"] else 0.0

    # Bands cut by the image's edge: the first or last lane, the first or last row.
    edges = []
    if p["edge"]:
        edges = [s for s in ("left", "right", "top", "bottom") if rng.random() < 0.5]
        if not edges:
            edges = [str(rng.choice(["left", "right", "top", "bottom"]))]
        if "left" in edges:
            lane_x = lane_x + (rng.uniform(0.1, 0.45) * band_w - lane_x[0])
        if "right" in edges:
            lane_x = lane_x + (w - rng.uniform(0.1, 0.45) * band_w - lane_x[-1])
        if "top" in edges:
            row_y[0] = rng.uniform(0.1, 0.45) * band_h
        if "bottom" in edges:
            row_y[-1] = h - rng.uniform(0.1, 0.45) * band_h

    empty = set()
    if p["empty_lanes"]:
        k = int(rng.integers(1, max(1, n_lanes // 3) + 1))
        empty = set(int(i) for i in rng.choice(n_lanes, size=k, replace=False))

    # A thresholded look keeps what is darker than the membrane by `cut`; a band's edge is then
    # where its own darkness reaches the cut.
    cut = float(rng.uniform(0.12, 0.25))

    style = p["style"]
    signal = np.zeros((h, w), np.float32)
    label = np.zeros((h, w), np.uint16)
    bands = []
    headroom = 1.0 - float(np.median(bg))
    peaks = []
    for r in range(n_rows):
        row_amp = rng.uniform(0.35, 0.75)
        for lane in range(n_lanes):
            present = not (p["missing"] and rng.random() < 0.25)
            present = present and lane not in empty and not p["blank"]
            amp = row_amp * rng.uniform(0.6, 1.35)
            faint = p["faint"] and rng.random() < 0.4
            if faint:
                amp = rng.uniform(0.07, 0.16)
            saturated = p["saturated"] and not faint and rng.random() < (
                0.8 if p["kind"] == "saturated" else 0.5)
            if saturated:
                amp = rng.uniform(1.1, 1.8) * headroom
            hh = 0.5 * band_h * rng.uniform(0.85, 1.15)
            hw = half_w[lane]
            rel = (lane_x[lane] - 0.5 * w) / (0.5 * w)
            cy = row_y[r] + smile * rel * rel + rng.uniform(-0.04, 0.04) * band_h
            cx = lane_x[lane] + tilt * (cy - 0.5 * h)
            curve = smile * 0.25 * rng.uniform(0.5, 1.0)  # the band itself bends a little
            if style == "soft":
                px_pow, py_pow = rng.uniform(1.5, 3.5), rng.uniform(1.3, 2.5)
            elif style == "flat":
                px_pow, py_pow = rng.uniform(3.0, 6.0), rng.uniform(2.0, 4.0)
            else:
                px_pow, py_pow = rng.uniform(10.0, 25.0), rng.uniform(10.0, 25.0)
            peak = min(amp, headroom)
            level = EDGE_LEVEL
            if p["tone"] == "thresholded":
                level = cut / peak
                present = present and level < 0.8
            # Local window: the profile is below 0.5 % beyond 6 half-sizes.
            bx0, bx1 = int(max(0, cx - 6 * hw)), int(min(w, cx + 6 * hw + 1))
            by0 = int(max(0, cy - 6 * hh - abs(curve) - 2))
            by1 = int(min(h, cy + 6 * hh + abs(curve) + 3))
            absent = {"row": r, "lane": lane, "present": False,
                      "box": _nominal_box(cx, cy, hw, hh, w, h),
                      "faint": False, "saturated": False}
            if not present or bx0 >= bx1 or by0 >= by1:
                bands.append(absent)
                continue
            lx = xs[:, bx0:bx1]
            ly = ys[by0:by1, :]
            if style == "drawn":
                shape = ((np.abs(lx - cx) <= hw) & (np.abs(ly - cy) <= hh)).astype(np.float32)
            else:
                u = (lx - cx - tilt * (ly - cy)) / hw
                shape = (_profile(u * hw, hw, px_pow)
                         * _profile(ly - cy - curve * u * u, hh, py_pow)).astype(np.float32)
            # Saturation clips the band at the headroom left above the membrane.
            visible = np.minimum(amp * shape, headroom)
            mask = (visible >= level * peak) & (shape > 0)
            myy, mxx = np.nonzero(mask)
            if myy.size == 0:
                bands.append(absent)
                continue
            signal[by0:by1, bx0:bx1] += amp * shape
            k = len(bands) + 1
            label[by0:by1, bx0:bx1][mask] = k
            peaks.append(peak)
            bands.append({"row": r, "lane": lane, "present": True,
                          "box": [int(bx0 + mxx.min()), int(by0 + myy.min()),
                                  int(mxx.max() - mxx.min()), int(myy.max() - myy.min())],
                          "faint": bool(faint), "saturated": bool(saturated)})

    # Smears: streaks trailing below bands and blurry strokes across the membrane.
    if p["smears"]:
        for _ in range(int(rng.integers(1, 5))):
            lane = int(rng.integers(0, n_lanes))
            sx = lane_x[lane]
            sy = rng.uniform(top, bottom)
            length = rng.uniform(0.1, 0.5) * h
            hw = half_w[lane] * rng.uniform(0.6, 1.0)
            d = (ys - sy) / length
            streak = np.where(d >= 0, np.exp(-3.0 * d), 0.0) * _profile(xs - sx, hw, 2.0, 0.5)
            signal += rng.uniform(0.05, 0.2) * streak.astype(np.float32)
        for _ in range(int(rng.integers(0, 3))):
            ax, ay = rng.uniform(0, w), rng.uniform(0, h)
            ang = rng.uniform(0, math.pi)
            length, width = rng.uniform(0.1, 0.6) * max(w, h), rng.uniform(2, 15) * scale + 1
            ddx, ddy = xs - ax, ys - ay
            along = ddx * math.cos(ang) + ddy * math.sin(ang)
            across = -ddx * math.sin(ang) + ddy * math.cos(ang)
            stroke = np.exp(-0.5 * (across / width) ** 2) * (np.abs(along) < length / 2)
            signal += rng.uniform(0.05, 0.25) * stroke.astype(np.float32)

    if p["blur"]:
        sigma = rng.uniform(0.5, 2.0) * max(1.0, band_h / 12.0)
        signal = gaussian_blur(signal, min(sigma, 0.35 * band_h))

    dark = bg + signal

    if p["specks"]:
        n = int(rng.integers(10, 200) * max(1.0, scale))
        for _ in range(n):
            sx, sy = rng.uniform(0, w), rng.uniform(0, h)
            rad = rng.uniform(0.5, 3.5) * max(1.0, scale)
            x_lo, x_hi = int(max(0, sx - 3 * rad)), int(min(w, sx + 3 * rad + 1))
            y_lo, y_hi = int(max(0, sy - 3 * rad)), int(min(h, sy + 3 * rad + 1))
            if x_lo >= x_hi or y_lo >= y_hi:
                continue
            dd = (xs[:, x_lo:x_hi] - sx) ** 2 + (ys[y_lo:y_hi] - sy) ** 2
            dark[y_lo:y_hi, x_lo:x_hi] += rng.uniform(-0.6, 0.8) * np.exp(-dd / (rad * rad))

    # Dust and fibres with hard edges, from single pixels and 2 x 2 specks up to half a band.
    if p["dust"]:
        largest = max(2.0, 0.5 * min(band_h, band_w))
        for _ in range(int(rng.integers(5, 80) * max(1.0, scale))):
            size = 2.0 if rng.random() < 0.3 else math.exp(rng.uniform(0.0, math.log(largest)))
            sx, sy = rng.uniform(0, w), rng.uniform(0, h)
            strength = rng.uniform(0.15, 0.9) * (1.0 if rng.random() < 0.8 else -0.5)
            if size <= 3.0 or rng.random() < 0.4:
                side = max(1, int(round(size)))
                x_lo, y_lo = int(sx), int(sy)
                dark[y_lo:y_lo + side, x_lo:x_lo + side] += strength
            else:
                ax, ay = 0.5 * size, 0.5 * size * rng.uniform(0.5, 1.5)
                x_lo, x_hi = int(max(0, sx - ax - 1)), int(min(w, sx + ax + 2))
                y_lo, y_hi = int(max(0, sy - ay - 1)), int(min(h, sy + ay + 2))
                if x_lo >= x_hi or y_lo >= y_hi:
                    continue
                dd = ((xs[:, x_lo:x_hi] - sx) / ax) ** 2 + ((ys[y_lo:y_hi] - sy) / ay) ** 2
                dark[y_lo:y_hi, x_lo:x_hi] += strength * (dd <= 1.0)
        for _ in range(int(rng.integers(0, 4))):  # fibres: thin curved strokes
            t = np.linspace(0.0, 1.0, 200)
            fx = rng.uniform(0, w) + rng.uniform(-0.2, 0.2) * w * t + rng.uniform(-30, 30) * t * t
            fy = rng.uniform(0, h) + rng.uniform(-0.2, 0.2) * h * t + rng.uniform(-30, 30) * t * t
            ok = (fx >= 0) & (fx < w - 1) & (fy >= 0) & (fy < h - 1)
            strength = rng.uniform(0.15, 0.6)
            dark[fy[ok].astype(np.int64), fx[ok].astype(np.int64)] += strength

    # Film grain (correlated) and camera noise (shot noise plus read noise).
    if p["noise"]:
        grain = rng.normal(0.0, 1.0, (h, w)).astype(np.float32)
        grain = gaussian_blur(grain, rng.uniform(0.6, 1.5))
        grain *= rng.uniform(0.01, 0.05) / max(1e-6, float(grain.std()))
        dark += grain
        dark += rng.normal(0.0, 1.0, (h, w)).astype(np.float32) * (
            rng.uniform(0.005, 0.025) + rng.uniform(0.0, 0.03) * np.sqrt(np.clip(dark, 0, 1)))
    elif not p["digital"]:
        dark += rng.normal(0.0, rng.uniform(0.002, 0.008), (h, w)).astype(np.float32)

    # Contrast as some exports leave it: stretched until the membrane is white and strong bands
    # black, or thresholded into two tones.
    if p["tone"] == "stretched":
        weakest = min(peaks) if peaks else 0.2
        strongest = max(peaks) if peaks else 0.6
        floor = float(np.median(bg)) + rng.uniform(0.0, 0.25) * EDGE_LEVEL * weakest
        dark = (dark - floor) / (rng.uniform(0.3, 0.8) * strongest)
    elif p["tone"] == "thresholded":
        on = (dark - bg) > cut
        low, high = rng.uniform(0.0, 0.15), rng.uniform(0.6, 1.0)
        dark = np.where(on, np.float32(high), np.float32(low)).astype(np.float32)
        if rng.random() < 0.5:  # softened by a resampling or compression step
            dark = gaussian_blur(dark, 0.6)

    dark = np.clip(dark, 0.0, 1.0)
    gamma = 1.0 if p["digital"] else rng.uniform(0.8, 1.25)
    value = dark ** gamma if not p["dark_bands"] else 1.0 - dark ** gamma
    if p["bit_depth"] == 16:
        # Imager exports often use only part of the 16-bit range.
        span = rng.uniform(0.4, 1.0) * 65535.0
        image = np.round(value * span).astype(np.uint16)
    else:
        image = np.round(value * 255.0).astype(np.uint8)

    tags = []
    for key, tag in (("uneven", "uneven_background"), ("missing", "missing_bands"),
                     ("smears", "smears"), ("noise", "noise"), ("specks", "specks"),
                     ("smile", "smile"), ("tilt", "tilt"), ("blur", "blur"), ("dust", "dust"),
                     ("blank", "blank_membrane")):
        if p[key]:
            tags.append(tag)
    if any(b["faint"] for b in bands):
        tags.append("faint_bands")
    if any(b["saturated"] for b in bands):
        tags.append("saturated")
    if empty and not p["blank"]:
        tags.append("empty_lanes")
    if edges and not p["blank"]:
        tags.append("edge_bands")
    if n_lanes >= 16:
        tags.append("many_lanes")
    if p["bit_depth"] == 16:
        tags.append("sixteen_bit")
    if not p["dark_bands"]:
        tags.append("bright_bands")
    if p["gap_ratio"] >= 1.0:
        tags.append("wide_gaps")
    if gap < 0.2 * band_w:
        tags.append("narrow_gaps")
    tags.append({"soft": "soft_bands", "flat": "flat_bands", "sharp": "sharp_bands",
                 "drawn": "drawn_gel"}[style])
    if p["tone"] != "plain":
        tags.append({"stretched": "contrast_stretched", "thresholded": "thresholded_look"}[
            p["tone"]])
    truth = {"width": w, "height": h, "bit_depth": p["bit_depth"],
             "invert": p["dark_bands"], "lanes": n_lanes, "rows": n_rows, "kind": p["kind"],
             "bands": bands, "tags": tags, "label": label}
    return image, truth


def _nominal_box(cx, cy, hw, hh, w, h):
    """Where a missing band would have been, clamped to the image."""
    x0, y0 = int(max(0, round(cx - hw))), int(max(0, round(cy - hh)))
    x1, y1 = int(min(w - 1, round(cx + hw))), int(min(h - 1, round(cy + hh)))
    return [x0, y0, max(0, x1 - x0), max(0, y1 - y0)]


def generate(seed, index, **kwargs):
    """Image `index` of the set drawn from `seed`: independent of every other index."""
    rng = np.random.default_rng([seed, index])
    p = draw_params(rng, **kwargs)
    return render(rng, p)


# ---------------------------------------------------------------------------------------------
# The program's preprocessing: 8-bit grey copy, optional inversion, Lanczos3 fit to 1024


def to_gray8(image, invert):
    """The program's grey copy of a grey image: 16-bit samples as round(v / 257)."""
    if image.dtype == np.uint16:
        g = ((image.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)
    else:
        g = image.astype(np.uint8)
    return (255 - g) if invert else g


def _lanczos3(x):
    x = np.abs(x)
    out = np.where(x < 1e-8, 1.0, 3.0 * np.sin(np.pi * x) * np.sin(np.pi * x / 3.0)
                   / np.maximum(np.pi * np.pi * x * x, 1e-12))
    return np.where(x < 3.0, out, 0.0)


def _lanczos_taps(src, dst):
    """Per output sample, the source indexes and Lanczos3 weights; the filter is widened by the
    reduction ratio when shrinking, and the weights of each output sum to 1."""
    ratio = src / dst
    sratio = max(ratio, 1.0)
    support = 3.0 * sratio
    centre = (np.arange(dst) + 0.5) * ratio
    left = np.maximum(0, np.floor(centre - support)).astype(np.int64)
    right = np.minimum(src, np.ceil(centre + support)).astype(np.int64)
    taps = int((right - left).max())
    idx = left[:, None] + np.arange(taps)[None, :]
    valid = idx < right[:, None]
    wts = np.where(valid, _lanczos3((idx - centre[:, None] + 0.5) / sratio), 0.0)
    total = wts.sum(axis=1, keepdims=True)
    wts = wts / np.where(total != 0, total, 1.0)
    return np.minimum(idx, src - 1), wts.astype(np.float32)


def _area_taps(src, dst):
    """Per output sample, the source indexes it covers and the covered fractions (sum 1)."""
    ratio = src / dst
    a = np.arange(dst) * ratio
    left = np.floor(a).astype(np.int64)
    taps = int(math.ceil(ratio)) + 1
    idx = left[:, None] + np.arange(taps)[None, :]
    wts = np.maximum(0.0, np.minimum(a[:, None] + ratio, idx + 1) - np.maximum(a[:, None], idx))
    wts = np.where(idx < src, wts, 0.0)
    wts /= np.maximum(1e-9, wts.sum(axis=1, keepdims=True))
    return np.minimum(idx, src - 1), wts.astype(np.float32)


def _apply_taps(a, taps, axis):
    idx, wts = taps
    out = None
    for k in range(idx.shape[1]):
        if axis == 0:
            term = a[idx[:, k], :] * wts[:, k, None]
        else:
            term = a[:, idx[:, k]] * wts[None, :, k]
        out = term if out is None else out + term
    return out


def resize_lanczos3(gray, new_w, new_h):
    """Separable Lanczos3 resize of an 8-bit image, vertical pass first, rounded to 8 bits."""
    h, w = gray.shape
    if (new_w, new_h) == (w, h):
        return gray.copy()
    a = gray.astype(np.float32)
    a = _apply_taps(a, _lanczos_taps(h, new_h), 0)
    a = _apply_taps(a, _lanczos_taps(w, new_w), 1)
    return np.clip(np.round(a), 0, 255).astype(np.uint8)


def fitted_size(w, h, side=1024):
    s = np.float32(min(np.float32(side) / np.float32(w), np.float32(side) / np.float32(h)))
    return int(math.floor(float(s * np.float32(w)) + 0.5)), int(math.floor(float(s * np.float32(h)) + 0.5))


def model_input(gray, side=1024):
    """The float input the program builds: the fitted grey / 255 at the top-left, zeros around."""
    h, w = gray.shape
    fw, fh = fitted_size(w, h, side)
    resized = resize_lanczos3(gray, fw, fh)
    out = np.zeros((side, side), np.float32)
    out[:min(fh, side), :min(fw, side)] = resized[:side, :side] / np.float32(255.0)
    return out


def fit_mask(label, side=1024):
    """Band mask in the fitted frame: covered by bands for at least one half of its area."""
    h, w = label.shape
    fw, fh = fitted_size(w, h, side)
    m = (label > 0).astype(np.float32)
    cov = _apply_taps(_apply_taps(m, _area_taps(h, fh), 0), _area_taps(w, fw), 1)
    out = np.zeros((side, side), np.uint8)
    out[:min(fh, side), :min(fw, side)] = (cov >= 0.5)[:side, :side]
    return out


SEPARATING = 2  # target class: membrane between two bands, weighted up in the loss


def _shifted(a, dy, dx, fill):
    """`a` moved by (dy, dx), the uncovered border set to `fill`."""
    out = np.full_like(a, fill)
    h, w = a.shape
    out[max(0, dy):h + min(0, dy), max(0, dx):w + min(0, dx)] = \
        a[max(0, -dy):h - max(0, dy), max(0, -dx):w - max(0, dx)]
    return out


def fit_classes(label, fw, fh, radius=3):
    """Per-pixel training class in the fitted frame: 1 band, 0 membrane, SEPARATING membrane
    within `radius` pixels of two different bands. Where two bands touch in the frame, their
    touching pixels become SEPARATING as well: the model has to leave a gap there, or the
    program sees one blob where the blot has two bands."""
    h, w = label.shape
    band = fit_mask(label)[:fh, :fw].astype(bool)
    # The band each frame pixel's centre falls on (0 for membrane).
    ys = np.minimum(h - 1, ((np.arange(fh) + 0.5) * (h / fh)).astype(np.int64))
    xs = np.minimum(w - 1, ((np.arange(fw) + 0.5) * (w / fw)).astype(np.int64))
    ids = label[ys[:, None], xs[None, :]].astype(np.int32)
    ids = np.where(band, ids, 0)
    big = np.iinfo(np.int32).max
    low = np.where(ids > 0, ids, big)
    touch_hi, touch_lo = ids.copy(), low.copy()
    near_hi, near_lo = ids.copy(), low.copy()
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            if dy == 0 and dx == 0:
                continue
            hi, lo = _shifted(ids, dy, dx, 0), _shifted(low, dy, dx, big)
            near_hi, near_lo = np.maximum(near_hi, hi), np.minimum(near_lo, lo)
            if abs(dy) <= 1 and abs(dx) <= 1:
                touch_hi, touch_lo = np.maximum(touch_hi, hi), np.minimum(touch_lo, lo)
    two_near = (near_lo != big) & (near_hi != near_lo)
    touching = band & (ids > 0) & (touch_lo != big) & (touch_hi != touch_lo)
    target = band.astype(np.uint8)
    target[touching] = SEPARATING
    target[~band & two_near] = SEPARATING
    return target


# ---------------------------------------------------------------------------------------------
# PNG writer (grey or RGB, 8 or 16 bit): the evaluation set is read by the program's own decoder


def write_png(path, image):
    """Grey (H, W) or RGB (H, W, 3) samples, 8 or 16 bit."""
    h, w = image.shape[:2]
    channels = image.shape[2] if image.ndim == 3 else 1
    depth = 16 if image.dtype == np.uint16 else 8
    raw = image.astype(">u2").tobytes() if depth == 16 else image.astype(np.uint8).tobytes()
    stride = w * channels * (2 if depth == 16 else 1)
    rows = b"".join(b"\x00" + raw[y * stride:(y + 1) * stride] for y in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, 2 if channels == 3 else 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 6))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)
