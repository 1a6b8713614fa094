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
        "saturated", "smile", "tilt", "blur", "many_lanes", "sixteen_bit", "bright_bands")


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


def _profile(d, half, power):
    """1 at the centre, exactly 0.5 at distance `half`, flat-topped for larger powers."""
    return 1.0 / (1.0 + np.power(np.abs(d) / half, 2.0 * power))


def draw_params(rng, max_side=2048, min_side=320):
    """Random layout and fault choices for one blot."""
    p = {}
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
    p["band_fill"] = float(rng.uniform(0.5, 0.85))  # band width / lane pitch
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
    return p


def render(rng, p):
    """Draws the blot described by `p`.

    Returns (image, truth): image is a uint8 or uint16 array (H, W), truth a dict with the
    label mask (uint16, 0 background, k = band k - 1 of truth["bands"]), the bands and tags.
    """
    w, h = p["width"], p["height"]
    scale = min(w, h) / 512.0  # size of blemishes relative to the image
    ys = np.arange(h, dtype=np.float32)[:, None]
    xs = np.arange(w, dtype=np.float32)[None, :]

    # Membrane darkness: 0 white, 1 black (film) or, for bright bands, the dark imager floor.
    base = float(rng.uniform(0.03, 0.3))
    bg = np.full((h, w), base, np.float32)
    gx, gy = rng.uniform(-0.08, 0.08, 2)
    if p["uneven"]:
        gx, gy = rng.uniform(-0.35, 0.35, 2)
        bg += smooth_field(rng, h, w, int(rng.integers(2, 6)), float(rng.uniform(0.1, 0.3)))
        if rng.random() < 0.5:  # a vignette, as under uneven illumination
            r2 = ((xs / w - 0.5) ** 2 + (ys / h - 0.5) ** 2) / 0.5
            bg += float(rng.uniform(0.05, 0.25)) * r2
    else:
        bg += smooth_field(rng, h, w, 3, float(rng.uniform(0.0, 0.04)))
    bg += gx * (xs / w - 0.5) + gy * (ys / h - 0.5)
    bg = np.clip(bg, 0.0, 0.75)

    # Lanes.
    n_lanes, n_rows = p["lanes"], p["rows"]
    x0 = p["margin_left"] * w
    x1 = w - p["margin_right"] * w
    pitch = (x1 - x0) / n_lanes
    lane_x = x0 + pitch * (np.arange(n_lanes) + 0.5) + rng.uniform(-0.06, 0.06, n_lanes) * pitch
    half_w = 0.5 * pitch * p["band_fill"] * rng.uniform(0.92, 1.0, n_lanes)
    tilt = rng.uniform(-0.04, 0.04) if p["tilt"] else 0.0

    # Band rows: heights and centres, kept apart by several band heights.
    top, bottom = rng.uniform(0.06, 0.2) * h, h - rng.uniform(0.06, 0.2) * h
    slot = (bottom - top) / n_rows
    band_h = min(slot * rng.uniform(0.12, 0.3), pitch * p["band_fill"] * 0.7)
    band_h = max(band_h, 4.0 / min(1024.0 / w, 1024.0 / h), 4.0)
    row_y = top + slot * (np.arange(n_rows) + 0.5) + rng.uniform(-0.12, 0.12, n_rows) * slot
    smile = rng.uniform(0.2, 1.0) * band_h * rng.choice([-1.0, 1.0]) if p["smile"] else 0.0

    signal = np.zeros((h, w), np.float32)
    label = np.zeros((h, w), np.uint16)
    bands = []
    headroom = 1.0 - float(np.median(bg))
    for r in range(n_rows):
        row_amp = rng.uniform(0.35, 0.75)
        for lane in range(n_lanes):
            present = not (p["missing"] and rng.random() < 0.25)
            amp = row_amp * rng.uniform(0.6, 1.35)
            faint = p["faint"] and rng.random() < 0.4
            if faint:
                amp = rng.uniform(0.07, 0.16)
            saturated = p["saturated"] and not faint and rng.random() < 0.5
            if saturated:
                amp = rng.uniform(1.3, 2.5) * headroom
            hh = 0.5 * band_h * rng.uniform(0.85, 1.15)
            hw = half_w[lane]
            rel = (lane_x[lane] - 0.5 * w) / (0.5 * w)
            cy = row_y[r] + smile * rel * rel + rng.uniform(-0.04, 0.04) * band_h
            cx = lane_x[lane] + tilt * (cy - 0.5 * h)
            curve = smile * 0.25 * rng.uniform(0.5, 1.0)  # the band itself bends a little
            px_pow = rng.uniform(1.5, 3.5)
            py_pow = rng.uniform(1.0, 2.5)
            # Local window: the profile is below 0.1 % beyond 4 half-sizes.
            bx0, bx1 = int(max(0, cx - 4 * hw)), int(min(w, cx + 4 * hw + 1))
            by0 = int(max(0, cy - 4 * hh - abs(curve) - 2))
            by1 = int(min(h, cy + 4 * hh + abs(curve) + 3))
            lx = xs[:, bx0:bx1]
            ly = ys[by0:by1, :]
            u = (lx - cx - tilt * (ly - cy)) / hw
            shape = _profile(u * hw, hw, px_pow) * _profile(ly - cy - curve * u * u, hh, py_pow)
            if not present:
                bands.append({"row": r, "lane": lane, "present": False,
                              "box": _nominal_box(cx, cy, hw, hh, w, h),
                              "faint": False, "saturated": False})
                continue
            # Saturation clips the band at the headroom left above the membrane.
            visible = np.minimum(amp * shape, headroom)
            peak = min(amp, headroom)
            mask = visible >= 0.5 * peak
            signal[by0:by1, bx0:bx1] += amp * shape
            myy, mxx = np.nonzero(mask)
            if myy.size == 0:
                bands.append({"row": r, "lane": lane, "present": False,
                              "box": _nominal_box(cx, cy, hw, hh, w, h),
                              "faint": False, "saturated": False})
                continue
            k = len(bands) + 1
            label[by0:by1, bx0:bx1][mask] = k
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
            streak = np.where(d >= 0, np.exp(-3.0 * d), 0.0) * _profile(xs - sx, hw, 2.0)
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

    # Film grain (correlated) and camera noise (shot noise plus read noise).
    if p["noise"]:
        grain = rng.normal(0.0, 1.0, (h, w)).astype(np.float32)
        grain = gaussian_blur(grain, rng.uniform(0.6, 1.5))
        grain *= rng.uniform(0.01, 0.05) / max(1e-6, float(grain.std()))
        dark += grain
        dark += rng.normal(0.0, 1.0, (h, w)).astype(np.float32) * (
            rng.uniform(0.005, 0.025) + rng.uniform(0.0, 0.03) * np.sqrt(np.clip(dark, 0, 1)))
    else:
        dark += rng.normal(0.0, rng.uniform(0.002, 0.008), (h, w)).astype(np.float32)

    dark = np.clip(dark, 0.0, 1.0)
    gamma = rng.uniform(0.8, 1.25)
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
                     ("smile", "smile"), ("tilt", "tilt"), ("blur", "blur")):
        if p[key]:
            tags.append(tag)
    if any(b["faint"] for b in bands):
        tags.append("faint_bands")
    if any(b["saturated"] for b in bands):
        tags.append("saturated")
    if n_lanes >= 16:
        tags.append("many_lanes")
    if p["bit_depth"] == 16:
        tags.append("sixteen_bit")
    if not p["dark_bands"]:
        tags.append("bright_bands")
    truth = {"width": w, "height": h, "bit_depth": p["bit_depth"],
             "invert": p["dark_bands"], "lanes": n_lanes, "rows": n_rows,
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


# ---------------------------------------------------------------------------------------------
# PNG writer (grey, 8 or 16 bit): the evaluation set is read by the program's own decoder


def write_png(path, image):
    h, w = image.shape
    depth = 16 if image.dtype == np.uint16 else 8
    raw = image.astype(">u2").tobytes() if depth == 16 else image.astype(np.uint8).tobytes()
    stride = w * (2 if depth == 16 else 1)
    rows = b"".join(b"\x00" + raw[y * stride:(y + 1) * stride] for y in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 6))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)
