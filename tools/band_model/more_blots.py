"""More kinds of blot than the lab scanner and camera give: phones, fluorescence, odd gels.

Numpy and Debian's cjpeg/djpeg, like lab_blots.py, whose drawing this reuses (its hooks give
the layouts, signals and captures below). The kinds:

- `phone_photo`: a film on a light box photographed with a phone: the film fills half to four
  fifths of the frame, keystoned and turned a little, vignetted, blurred, white-balanced, with
  sensor noise, saved as colour JPEG; its bands come out small.
- `fluor16`: a fluorescence scanner's 16-bit export, bright bands on a dark floor (Invert off),
  bands spanning 100 to 1000 times in signal, the strong ones often saturated.
- `fluor_lut`: the same scan exported in 8 bits through a pseudo-colour lookup table (green,
  red, magenta, fire, a viridis-like ramp), some saved as JPEG.
- `wide_gel`: 26 to 32 narrow lanes 4 to 8 pixels apart.
- `mini_gel`: 15 wide lanes on a small gel.
- `strip`: a tight crop around one row, 2.5 to 5 band heights tall, the row not always in the
  middle, most with a neighbouring row's bands cut by the strip's edge.
- `doublet`: two bands per lane 0.3 to 1 band heights apart (two forms of one protein); the
  measured row is either of them.
- `total_protein`: a total-protein stain: every lane a ladder of 8 to 16 bands over a smear,
  in colour (Coomassie, Ponceau, amido black) or through a camera or scanner; the measured row
  is one rung of the ladder.
- `unequal_loading`: one to three overloaded lanes whose bands burn out and spread wider than
  their lane, with a halo, beside faint ones.
- `frowning`: rows bent by 0.6 to 2 band heights, lanes of unequal width (+-25 %) and a pitch
  that drifts along the row, so the gaps narrow to a few pixels on one side.

Each blot keeps lab_blots' truth and rules: every band of the measured row at least
MIN_CONTRAST grey levels and MIN_SNR noise sigmas over its membrane in the program's grey copy,
measured on the finished image; and between the measured row's band and each neighbour in its
row or its lane (a doublet's partner, a ladder's next rung, a cut band at a strip's edge) the
grey copy dips by a visible valley (VALLEY_LEVELS and VALLEY_SIGMAS below the fainter of the
two). A blot where that does not hold is drawn again.
"""
import math

import numpy as np

import blots
import lab_blots

KINDS = ("phone_photo", "fluor16", "fluor_lut", "wide_gel", "mini_gel", "strip", "doublet",
         "total_protein", "unequal_loading", "frowning")

VALLEY_LEVELS = 6.0   # grey levels below the fainter neighbour
VALLEY_SIGMAS = 2.0   # noise sigmas of the membrane around the band

# Pseudo-colour tables: (position, r, g, b) anchors, luma rising with the position.
LUTS = {
    "green": [(0.0, 0.0, 0.0, 0.0), (1.0, 0.0, 1.0, 0.0)],
    "red": [(0.0, 0.0, 0.0, 0.0), (1.0, 1.0, 0.0, 0.0)],
    "magenta": [(0.0, 0.0, 0.0, 0.0), (1.0, 1.0, 0.0, 1.0)],
    "fire": [(0.0, 0.0, 0.0, 0.0), (0.3, 0.5, 0.0, 0.5), (0.55, 0.9, 0.2, 0.1),
             (0.8, 1.0, 0.65, 0.0), (1.0, 1.0, 1.0, 1.0)],
    "viridis": [(0.0, 0.27, 0.0, 0.33), (0.25, 0.23, 0.32, 0.55), (0.5, 0.13, 0.57, 0.55),
                (0.75, 0.37, 0.79, 0.38), (1.0, 0.99, 0.91, 0.14)],
}

# Stains: absorbance per channel (r, g, b).
STAINS = {"coomassie": (1.0, 0.8, 0.25), "ponceau": (0.15, 1.0, 0.75),
          "amido_black": (0.9, 0.9, 0.75)}


def lut_table(name):
    """The table as 256 RGB entries in [0, 1]."""
    pts = np.array(LUTS[name], np.float64)
    t = np.linspace(0.0, 1.0, 256)
    return np.stack([np.interp(t, pts[:, 0], pts[:, c]) for c in (1, 2, 3)], axis=1)


def draw_params(rng, kind, max_side=None):
    """Layout, capture and faults of one blot of `kind` (see KINDS)."""
    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r}")
    p = lab_blots.draw_params(rng, "film", max_side=max_side)
    p["kind"] = kind
    scale = 1.0
    if max_side is not None:
        scale = min(1.0, max_side / 4000.0)

    def size(lo, hi, aspect_lo, aspect_hi):
        w = float(rng.uniform(lo, hi))
        h = w * float(rng.uniform(aspect_lo, aspect_hi))
        s = 1.0 if max_side is None else min(1.0, max_side / max(w, h))
        p["width"], p["height"] = int(w * s), int(h * s)

    if kind == "phone_photo":
        p["capture"] = str(rng.choice(["film", "film_colour"]))
        photo_w = float(rng.uniform(1600, 4032))
        if max_side is not None:
            photo_w = min(photo_w, max_side)
        photo_h = photo_w * float(rng.uniform(0.6, 0.8))
        fill = float(rng.uniform(0.5, 0.8))
        p["photo"] = (int(photo_w), int(photo_h))
        p["width"] = int(photo_w * fill)
        p["height"] = int(min(photo_h * fill * rng.uniform(0.8, 1.1), photo_h * 0.85))
        p["lanes"] = int(rng.integers(4, 15))
        p["jpeg_quality"] = int(rng.integers(60, 93))
    elif kind in ("fluor16", "fluor_lut"):
        p["capture"] = kind
        p["dilution"] = False
        p["range"] = float(math.exp(rng.uniform(math.log(100.0), math.log(1000.0))))
        p["lut"] = str(rng.choice(sorted(LUTS)))
        p["jpeg_quality"] = int(rng.integers(70, 96)) if (
            kind == "fluor_lut" and rng.random() < 0.25) else 0
    elif kind in ("wide_gel", "mini_gel", "frowning", "doublet", "total_protein"):
        _grid_params(rng, p, kind, size)
    elif kind == "strip":
        p["close_rows"] = True
        p["other_rows"] = int(rng.integers(1, 3))
        p["tilt_deg"] = 0.0
        p["smile"] = float(rng.uniform(-0.2, 0.2))
        p["cut_neighbour"] = bool(rng.random() < 0.8)
        p["strip_height"] = float(rng.uniform(2.5, 5.0))
        p["strip_place"] = float(rng.random())
    elif kind == "unequal_loading":
        p["dilution"] = False
        p["empty_lanes"] = 0
        p["band_fill"] = float(rng.uniform(0.45, 0.6))
        p["lanes"] = max(5, p["lanes"])
        n = p["lanes"]
        p["burnt"] = sorted(int(v) for v in rng.choice(n, size=int(rng.integers(1, 4)),
                                                       replace=False))
        p["burnt_spread"] = float(rng.uniform(1.25, 1.5))
        p["steep"] = True
        p["gain_boost"] = float(rng.uniform(2.0, 5.0))  # exposed for the faint lanes
    if kind in ("wide_gel", "mini_gel", "frowning", "doublet", "strip", "unequal_loading"):
        p["capture"] = str(rng.choice(lab_blots.CAPTURES + ("fluor16", "fluor_lut")))
        p["lut"] = str(rng.choice(sorted(LUTS)))
        p["range"] = 1.0
        if p["capture"] == "ccd_clean":
            p["dilution"] = False
        eight_bit = p["capture"] not in ("ccd_raw16", "ccd_inverted16", "fluor16")
        p["jpeg_quality"] = int(rng.integers(45, 91)) if eight_bit and rng.random() < 0.3 else 0
    return p


def _grid_params(rng, p, kind, size):
    """Own layouts: lanes, widths, pitch drift and rows (centre distances in band heights)."""
    p["pitch_jitter"] = 0.1
    p["pitch_drift"] = 0.0
    p["width_jitter"] = 0.15
    p["crop_right"] = bool(p["crop_right"] and kind != "total_protein")
    if p["crop_right"]:
        p["margin_right"] = 0.0
    rows_far = [float(rng.uniform(3.0, 8.0)) for _ in range(int(rng.integers(0, 3)))]
    if kind == "wide_gel":
        size(1000, 2000, 0.35, 0.8)
        p["lanes"] = int(rng.integers(26, 33))
        p["gap_px"] = float(rng.uniform(4.0, 8.0))
        p["pitch_jitter"], p["width_jitter"] = 0.015, 0.03
        p["band_aspect"] = float(rng.uniform(0.25, 0.6))
        p["steep"] = True
        p["margin_left"] = float(rng.uniform(0.01, 0.06))
        if not p["crop_right"]:
            p["margin_right"] = float(rng.uniform(0.01, 0.06))
        p["row_dists"], p["ref_row"] = _place_ref(rng, rows_far)
    elif kind == "mini_gel":
        size(1000, 2400, 0.5, 0.9)
        p["lanes"] = 15
        p["band_fill"] = float(rng.uniform(0.72, 0.88))
        p["pitch_jitter"], p["width_jitter"] = 0.04, 0.06
        p["band_aspect"] = float(rng.uniform(0.15, 0.35))
        p["row_dists"], p["ref_row"] = _place_ref(rng, rows_far)
    elif kind == "frowning":
        p["smile"] = float(rng.uniform(0.6, 2.0))
        p["tilt_deg"] = 0.0
        p["pitch_drift"] = float(rng.uniform(0.1, 0.3) * rng.choice([-1.0, 1.0]))
        p["band_fill"] = float(rng.uniform(0.6, 0.8))
        p["width_jitter"] = 0.04
        rows = 1 + len(rows_far)
        lanes = p["lanes"]
        per_lane = rng.uniform(0.75, 1.25, lanes)
        p["band_scale"] = [list(per_lane) for _ in range(rows)]
        p["row_dists"], p["ref_row"] = _place_ref(rng, rows_far)
    elif kind == "doublet":
        p["tilt_deg"] = 0.0 if rng.random() < 0.6 else p["tilt_deg"]
        gap = float(rng.uniform(0.3, 1.0))
        pair_first = bool(rng.random() < 0.5)
        dists, ref = _place_ref(rng, rows_far)
        # The partner right below or above the measured row, the measured row either form.
        dists.insert(ref, 1.0 + gap)
        p["row_dists"] = dists
        p["full_rows"] = True
        p["ref_row"] = ref + (1 if pair_first else 0)
        p["partner_row"] = ref if pair_first else ref + 1
    elif kind == "total_protein":
        size(1000, 3000, 0.7, 1.1)
        rungs = int(rng.integers(8, 17))
        p["row_dists"] = [float(rng.uniform(1.45, 3.5)) for _ in range(rungs - 1)]
        p["ref_row"] = int(rng.integers(0, rungs))
        p["full_rows"] = True
        p["band_aspect"] = float(rng.uniform(0.1, 0.22))
        p["band_fill"] = float(rng.uniform(0.6, 0.8))
        p["tilt_deg"] = 0.0
        p["smile"] = float(rng.uniform(-0.3, 0.3))
        p["dilution"] = False
        p["capture"] = str(rng.choice(["stain", "stain", "ccd_export", "ccd_inverted16",
                                       "fluor16"]))
        p["stain"] = str(rng.choice(sorted(STAINS)))
        p["jpeg_quality"] = int(rng.integers(60, 93)) if rng.random() < 0.3 else 0
    p["other_rows"] = len(p["row_dists"])


def _place_ref(rng, dists):
    """Row distances and which row is measured."""
    return list(dists), int(rng.integers(0, len(dists) + 1))


def _grid_layout(rng, p):
    """Lane centres from a pitch that drifts along the row; rows at the given distances."""
    w, h = p["width"], p["height"]
    n = p["lanes"]
    span = w * (1.0 - p["margin_left"] - p["margin_right"])
    steps = rng.uniform(1.0 - p["pitch_jitter"], 1.0 + p["pitch_jitter"], n - 1) * (
        1.0 + p["pitch_drift"] * np.linspace(-1.0, 1.0, n - 1))
    if "gap_px" in p:
        # Narrow lanes a fixed few pixels apart.
        pitch = (span + p["gap_px"]) / (steps.sum() + 1.0)
        band_w = pitch - p["gap_px"]
    else:
        pitch = span / (steps.sum() + p["band_fill"])
        band_w = pitch * p["band_fill"]
    lane_x = p["margin_left"] * w + 0.5 * band_w + np.concatenate([[0.0], np.cumsum(steps)]) * pitch
    if p["crop_right"]:
        end = w - 1 - rng.uniform(1.0, max(2.0, 0.25 * band_w))
        lane_x += end - (lane_x[-1] + 0.575 * band_w)
    dists = np.array(p["row_dists"], np.float64)
    room = h * 0.9 - 2.0 * abs(p["smile"]) * band_w * p["band_aspect"]
    band_h = band_w * p["band_aspect"]
    if dists.size and dists.sum() * band_h > room:
        band_h = room / dists.sum()
    band_h = max(4.0, band_h)
    total = dists.sum() * band_h
    lo = 0.05 * h + 1.5 * band_h
    top = rng.uniform(lo, max(lo + 1.0, 0.95 * h - total - 1.5 * band_h))
    row_y = top + np.concatenate([[0.0], np.cumsum(dists)]) * band_h
    row_y = np.clip(row_y, band_h, h - band_h)
    return lane_x, pitch, band_w, band_h, row_y, p["ref_row"]


def _strengths(rng, p, s, ref_row):
    """Peak signals per row and lane, lab_blots' changed as the kind needs."""
    rows, n = s.shape
    kind = p["kind"]
    if kind in ("fluor16", "fluor_lut"):
        # Log-uniform over the range, its ends both present.
        s[ref_row] = np.exp(rng.uniform(-math.log(p["range"]), 0.0, n))
        ends = rng.choice(n, size=2, replace=False)
        s[ref_row, ends[0]], s[ref_row, ends[1]] = 1.0, 1.0 / p["range"]
    elif kind == "total_protein":
        # One lysate per lane: every rung scales with the lane's load.
        load = rng.uniform(0.5, 1.0, n)
        rung = np.exp(rng.uniform(math.log(0.15), 0.0, rows))
        s = rung[:, None] * load[None, :] * rng.uniform(0.85, 1.15, (rows, n))
    elif kind == "unequal_loading":
        s[ref_row] = rng.uniform(0.02, 0.15, n)
        scale = np.ones((rows, n))
        for lane in p["burnt"]:
            s[ref_row, lane] = rng.uniform(0.8, 1.0)
            scale[ref_row, lane] = p["burnt_spread"]
        p["band_scale"] = scale.tolist()
    elif kind == "doublet":
        s[p["partner_row"]] = s[ref_row] * rng.uniform(0.3, 1.5, n)
    return s


def _extra(rng, p, extra, geo):
    """Membrane signal besides the bands: a total-protein lane's smear, a burnt band's halo."""
    h, w = extra.shape
    ys = np.arange(h, dtype=np.float32)[:, None]
    xs = np.arange(w, dtype=np.float32)[None, :]
    lane_x, row_y, band_w, band_h = geo["lane_x"], geo["row_y"], geo["band_w"], geo["band_h"]
    s = geo["strengths"]
    if p["kind"] == "total_protein":
        y0, y1 = row_y.min() - 2.0 * band_h, row_y.max() + 3.0 * band_h
        along = (np.clip((ys - y0) / band_h, 0.0, 1.0) * np.clip((y1 - ys) / band_h, 0.0, 1.0))
        field = blots.smooth_field(rng, h, 1, 12, 0.3)[:, :1] + 1.0
        for lane, x in enumerate(lane_x):
            level = float(rng.uniform(0.03, 0.12) * s[:, lane].mean())
            extra += level * (along * field) * blots._profile(xs - x, 0.5 * band_w, 2.0, 0.5)
    elif p["kind"] == "unequal_loading":
        r = geo["ref_row"]
        for lane in p["burnt"]:
            rad = band_w * float(rng.uniform(0.5, 0.8))
            d2 = ((xs - lane_x[lane]) ** 2 + (ys - row_y[r]) ** 2) / (rad * rad)
            extra += float(rng.uniform(0.02, 0.06)) * np.exp(-d2).astype(np.float32)


def _capture(rng, p, signal, gain, band_h, ref_span):
    """lab_blots' captures, and a fluorescence scanner (16 bit, or 8 bit through a lookup
    table) and a stained membrane scanned in colour."""
    cap = p["capture"]
    if cap not in ("fluor16", "fluor_lut", "stain"):
        return lab_blots._capture(rng, p, signal, gain, band_h, ref_span)
    h, w = signal.shape
    uneven, marks = lab_blots.membrane(rng, p, h, w, band_h, ref_span)
    if cap == "stain":
        absorb = np.array(STAINS[p["stain"]], np.float32)
        g = gain * float(rng.uniform(1.0, 3.0))
        paper = np.float32(rng.uniform(0.88, 0.98)) * (1.0 + 0.04 * uneven)
        tint = np.array(rng.uniform(0.95, 1.0, 3), np.float32)
        dens = g * signal + marks
        rgb = paper[:, :, None] * tint * np.exp(-dens[:, :, None] * absorb)
        rgb += rng.normal(0.0, float(rng.uniform(0.003, 0.012)), (h, w, 3)).astype(np.float32)
        image = np.round(np.clip(rgb, 0.0, 1.0) * 255.0).astype(np.uint8)
        luma = np.array([0.2126, 0.7152, 0.0722], np.float32) * tint
        invert = True

        def resp(s):
            return float(luma.sum()) - np.tensordot(np.exp(-g * np.multiply.outer(s, absorb)),
                                                    luma, axes=([-1], [0]))
    else:
        floor = float(rng.uniform(50.0, 800.0))
        base_peak = float(rng.uniform(0.5, 3.0)) * 65535.0
        peak = base_peak * gain
        glow = float(rng.uniform(0.0, 0.02)) * 65535.0
        counts = floor + glow * (1.0 + 0.5 * uneven) + peak * signal * (1.0 + 0.1 * uneven)
        read, shot = float(rng.uniform(10.0, 80.0)), float(rng.uniform(0.5, 2.0))
        counts = counts + rng.normal(0.0, 1.0, (h, w)).astype(np.float32) * np.sqrt(
            read * read + shot * np.maximum(counts, 0.0))
        counts = counts + marks * 0.3 * 65535.0
        invert = False
        if cap == "fluor16":
            image = np.clip(np.round(counts), 0, 65535).astype(np.uint16)
            base = floor + glow

            def resp(s):
                return np.minimum(peak * s, 65535.0 - base)
        else:
            sigma = math.sqrt(read * read + shot * floor)
            black = floor + glow + float(rng.uniform(-3.0, 1.0)) * sigma
            white = black + max(10.0 * sigma, min(65535.0, peak) * float(rng.uniform(0.3, 1.0)))
            gam = float(rng.uniform(0.5, 1.0))
            table = lut_table(p["lut"])
            luma_t = table @ np.array([0.2126, 0.7152, 0.0722])

            def level(c):
                return np.clip((c - black) / (white - black), 0.0, 1.0) ** gam

            idx = np.round(level(counts) * 255.0).astype(np.int64)
            image = np.round(table * 255.0).astype(np.uint8)[idx]
            zero = float(np.interp(level(floor + glow), np.linspace(0, 1, 256), luma_t))

            def resp(s):
                lv = level(floor + glow + peak * np.asarray(s))
                return np.interp(lv, np.linspace(0, 1, 256), luma_t) - zero
    p["_invert"] = invert
    if p["jpeg_quality"]:
        p["_jpeg"] = lab_blots.encode_jpeg(image, p["jpeg_quality"])
        image = lab_blots.decode_jpeg(p["_jpeg"], image.ndim == 3)
    return image, lab_blots.grey_copy(image, invert), resp


HOOKS = {"strengths": _strengths, "extra": _extra, "capture": _capture}
GRID_KINDS = ("wide_gel", "mini_gel", "frowning", "doublet", "total_protein")


def render(rng, p):
    """Draws the blot described by `p`: (image, truth) as lab_blots.render gives them, or None
    when its measured row cannot be made visible or a neighbour leaves no valley (draw
    again)."""
    hooks = dict(HOOKS)
    if p["kind"] in GRID_KINDS:
        hooks["layout"] = _grid_layout
    phone = p["kind"] == "phone_photo"
    quality = p["jpeg_quality"]
    if p["kind"] in ("phone_photo", "strip"):
        p["jpeg_quality"] = 0  # the photo or the crop is compressed, not what it shows
    out = lab_blots.render(rng, p, gain_boost=p.get("gain_boost", 1.0), hooks=hooks)
    p["jpeg_quality"] = quality
    if out is None:
        return None
    image, truth = out
    if phone:
        image, truth = _photograph(rng, p, image, truth)
    elif p["kind"] == "strip":
        cut = _crop_strip(rng, p, image, truth)
        if cut is None:
            return None
        image, truth = cut
    if not _check(image, truth):
        return None
    truth["tags"] = [t for t in truth["tags"] if t != "capture_" + p["capture"]] + [
        p["kind"], "capture_" + p["capture"]]
    return image, truth


def _photograph(rng, p, film, truth):
    """The film on a light box through a phone's camera: placed in the photo, keystoned, turned,
    vignetted, blurred, white-balanced, noisy, JPEG."""
    pw, ph = p["photo"]
    fh, fw = film.shape[:2]
    # Where the film's corners land in the photo.
    ox, oy = rng.uniform(0.05, 0.95) * (pw - fw), rng.uniform(0.05, 0.95) * (ph - fh)
    src = np.array([[0, 0], [fw - 1, 0], [fw - 1, fh - 1], [0, fh - 1]], np.float64)
    ang = math.radians(rng.uniform(-4.0, 4.0))
    c, s = math.cos(ang), math.sin(ang)
    centre = np.array([ox + 0.5 * fw, oy + 0.5 * fh])
    dst = (src - 0.5 * np.array([fw, fh])) @ np.array([[c, s], [-s, c]]) + centre
    key = rng.uniform(0.02, 0.08)
    side = int(rng.integers(0, 4))  # which edge is nearer the camera (seen wider)
    for i in range(4):
        along = dst[i] - centre
        near = {0: i in (0, 1), 1: i in (1, 2), 2: i in (2, 3), 3: i in (3, 0)}[side]
        dst[i] = centre + along * (1.0 + (key if near else -key))
    dst += rng.normal(0.0, 0.01, (4, 2)) * np.array([fw, fh])
    hom = _homography(dst, src)  # photo -> film

    ys, xs = np.mgrid[0:ph, 0:pw].astype(np.float32)
    den = hom[2, 0] * xs + hom[2, 1] * ys + hom[2, 2]
    fx = (hom[0, 0] * xs + hom[0, 1] * ys + hom[0, 2]) / den
    fy = (hom[1, 0] * xs + hom[1, 1] * ys + hom[1, 2]) / den
    inside = (fx >= 0) & (fx <= fw - 1) & (fy >= 0) & (fy <= fh - 1)
    filmf = film.astype(np.float32) / 255.0
    if filmf.ndim == 2:
        filmf = np.repeat(filmf[:, :, None], 3, axis=2)
    x0 = np.clip(np.floor(fx).astype(np.int64), 0, fw - 2)
    y0 = np.clip(np.floor(fy).astype(np.int64), 0, fh - 2)
    ax = np.clip(fx - x0, 0.0, 1.0)[:, :, None].astype(np.float32)
    ay = np.clip(fy - y0, 0.0, 1.0)[:, :, None].astype(np.float32)
    top = filmf[y0, x0] * (1 - ax) + filmf[y0, x0 + 1] * ax
    bot = filmf[y0 + 1, x0] * (1 - ax) + filmf[y0 + 1, x0 + 1] * ax
    light = float(rng.uniform(0.9, 1.0))
    photo = np.where(inside[:, :, None], top * (1 - ay) + bot * ay, light).astype(np.float32)
    # Film on glass lets a little less through than the bare light box.
    photo = np.where(inside[:, :, None], photo * light * 0.97, photo)
    label = np.zeros((ph, pw), np.uint16)
    nx = np.clip(np.round(fx).astype(np.int64), 0, fw - 1)
    ny = np.clip(np.round(fy).astype(np.int64), 0, fh - 1)
    label[inside] = truth["label"][ny[inside], nx[inside]]

    scale = max(pw, ph) / 4000.0
    sigma = float(rng.uniform(0.6, 2.0)) * max(0.5, scale)
    photo = np.stack([blots.gaussian_blur(photo[:, :, c], sigma) for c in range(3)], axis=2)
    r = ((xs - rng.uniform(0.4, 0.6) * pw) ** 2 + (ys - rng.uniform(0.4, 0.6) * ph) ** 2) / (
        0.25 * (pw * pw + ph * ph))
    photo *= (1.0 - rng.uniform(0.1, 0.4) * r)[:, :, None].astype(np.float32)
    photo *= np.array(rng.uniform(0.85, 1.05, 3), np.float32)
    photo = np.clip(photo, 0.0, 1.0) ** np.float32(rng.uniform(0.8, 1.2))
    noise = float(rng.uniform(0.004, 0.015))
    photo += rng.normal(0.0, noise, (ph, pw, 1)).astype(np.float32)
    photo += rng.normal(0.0, noise * 0.7, (ph, pw, 3)).astype(np.float32)
    image = np.round(np.clip(photo, 0.0, 1.0) * 255.0).astype(np.uint8)
    data = lab_blots.encode_jpeg(image, p["jpeg_quality"])
    image = lab_blots.decode_jpeg(data, True)

    truth = dict(truth)
    truth.update({"width": pw, "height": ph, "channels": 3, "bit_depth": 8, "label": label,
                  "jpeg_quality": p["jpeg_quality"], "jpeg_bytes": data,
                  "lane_pitch": truth["lane_pitch"] * _mean_scale(hom),
                  "band_height": truth["band_height"] * _mean_scale(hom)})
    # Boxes into the photo's pixels: the label gives those of the bands it shows, and an empty
    # lane keeps the box of where its band would be, which must move with the film too.
    to_photo = np.linalg.inv(hom)
    for b in truth["bands"]:
        x0, y0, bw, bh = b["box"]
        corners = np.array([[x0, y0, 1], [x0 + bw, y0, 1], [x0 + bw, y0 + bh, 1],
                            [x0, y0 + bh, 1]], np.float64) @ to_photo.T
        px, py = corners[:, 0] / corners[:, 2], corners[:, 1] / corners[:, 2]
        left, top = max(0, int(round(px.min()))), max(0, int(round(py.min())))
        b["box"] = [left, top, min(pw - 1, int(round(px.max()))) - left,
                    min(ph - 1, int(round(py.max()))) - top]
    _boxes_from_label(truth)
    if "jpeg" not in truth["tags"]:
        truth["tags"] = truth["tags"] + ["jpeg"]
    return image, truth


def _mean_scale(hom_photo_to_film):
    """Photo pixels per film pixel, about the middle."""
    return 1.0 / math.sqrt(abs(np.linalg.det(hom_photo_to_film[:2, :2]
                                             / hom_photo_to_film[2, 2])))


def _homography(src, dst):
    """The projective map taking the four `src` points to the four `dst` points."""
    a = []
    for (x, y), (u, v) in zip(src, dst):
        a.append([x, y, 1, 0, 0, 0, -u * x, -u * y, -u])
        a.append([0, 0, 0, x, y, 1, -v * x, -v * y, -v])
    _, _, vt = np.linalg.svd(np.array(a, np.float64))
    return vt[-1].reshape(3, 3) / vt[-1, -1]


def _boxes_from_label(truth):
    """Each band's box from the label; a band with no pixels left is not present."""
    label = truth["label"]
    ys, xs = np.nonzero(label)
    ids = label[ys, xs].astype(np.int64)
    order = np.argsort(ids, kind="stable")
    ids, ys, xs = ids[order], ys[order], xs[order]
    starts = np.searchsorted(ids, np.arange(1, len(truth["bands"]) + 2))
    for k, b in enumerate(truth["bands"], start=1):
        lo, hi = starts[k - 1], starts[k]
        if hi <= lo:
            b["present"] = False
            b["strength"], b["contrast"] = 0.0, 0.0
            x0, y0, bw, bh = b["box"]
            b["box"] = blots._nominal_box(x0 + 0.5 * bw, y0 + 0.5 * bh, 0.5 * bw, 0.5 * bh,
                                          truth["width"], truth["height"])
            continue
        bx, by = xs[lo:hi], ys[lo:hi]
        b["box"] = [int(bx.min()), int(by.min()), int(bx.max() - bx.min()),
                    int(by.max() - by.min())]


def _crop_strip(rng, p, image, truth):
    """A strip of rows around the measured row, 2.5 to 5 band heights tall; where asked, one
    edge cuts through the nearest other row's bands."""
    h = truth["height"]
    bh = truth["band_height"]
    ref = [b for b in truth["bands"] if b["row"] == truth["row"] and b["present"]]
    r0 = min(b["box"][1] for b in ref)
    r1 = max(b["box"][1] + b["box"][3] for b in ref)
    need = r1 - r0 + 3
    tall = max(need, p["strip_height"] * bh)
    if tall > 5.0 * bh:
        return None
    tall = int(round(tall))
    ref_mid = 0.5 * (r0 + r1)

    def rows_centre(r):
        bs = [b for b in truth["bands"] if b["row"] == r and b["present"]]
        return np.mean([b["box"][1] + 0.5 * b["box"][3] for b in bs]) if bs else None

    others = [(abs(c - ref_mid), c, r) for r in range(truth["rows"]) if r != truth["row"]
              for c in [rows_centre(r)] if c is not None]
    y0 = None
    if p["cut_neighbour"] and others:
        _, c, _ = min(others)
        edge = c + rng.uniform(-0.3, 0.3) * bh
        if c < ref_mid:
            lo, hi = int(edge), int(edge) + tall
        else:
            lo, hi = int(edge) - tall, int(edge)
        if lo <= r0 - 1 and hi >= r1 + 2:
            y0 = lo
    if y0 is None:
        # Anywhere around the row, its place in the strip at random.
        lo, hi = r1 + 2 - tall, r0 - 1
        if hi < lo:
            return None
        y0 = int(round(lo + p["strip_place"] * (hi - lo)))
    y0 = max(0, y0)
    y1 = min(h, y0 + tall)
    if y0 > r0 - 1 or y1 < r1 + 2:
        return None
    truth = dict(truth)
    truth["label"] = truth["label"][y0:y1].copy()
    truth["height"] = y1 - y0
    for b in truth["bands"]:
        b["box"] = [b["box"][0], b["box"][1] - y0, b["box"][2], b["box"][3]]
    _boxes_from_label(truth)
    cut = any(b["present"] and b["row"] != truth["row"] and
              (b["box"][1] == 0 or b["box"][1] + b["box"][3] == y1 - y0 - 1)
              for b in truth["bands"])
    truth["tags"] = truth["tags"] + (["cut_neighbour"] if cut else [])
    image = image[y0:y1].copy()
    if p["jpeg_quality"]:
        truth["jpeg_bytes"] = lab_blots.encode_jpeg(image, p["jpeg_quality"])
        truth["jpeg_quality"] = p["jpeg_quality"]
        image = lab_blots.decode_jpeg(truth["jpeg_bytes"], image.ndim == 3)
    return image, truth


def _check(image, truth):
    """The finished image's measured row: every band visible, and a valley between it and each
    neighbour in its row or lane. Other rows' bands too faint to be seen leave the truth."""
    grey = lab_blots.grey_copy(image, truth["invert"])
    bands, label = truth["bands"], truth["label"]
    lab_blots._measure(bands, label, grey)
    ref = [b for b in bands if b["row"] == truth["row"] and b["present"]]
    ok = bool(ref) and min(b["lane"] for b in ref) == 0
    for k, b in enumerate(bands, start=1):
        if not b["present"]:
            continue
        if b["row"] == truth["row"]:
            ok = ok and b["contrast"] >= lab_blots._need(b)
        elif b["contrast"] < max(6.0, 2.0 * b["_sigma"]):
            b["present"] = False
            b["strength"], b["contrast"] = 0.0, 0.0
            label[label == k] = 0
    if ok:
        g = grey.astype(np.float32)
        row = sorted((b for b in bands if b["row"] == truth["row"] and b["present"]),
                     key=lambda b: b["lane"])
        pairs = [(a, b) for a, b in zip(row, row[1:]) if b["lane"] == a["lane"] + 1]
        for a in row:
            pairs += [(a, o) for o in bands if o["present"] and o["lane"] == a["lane"]
                      and o["row"] != a["row"] and _near_in_lane(a, o)]
        for a, b in pairs:
            depth = valley_depth(g, a["box"], b["box"])
            if depth < max(VALLEY_LEVELS, VALLEY_SIGMAS * a["_sigma"]):
                ok = False
                break
    for b in bands:
        b["saturated"] = bool(b["present"] and b.get("_flat", False))
        b.pop("_flat", None)
        b.pop("_sigma", None)
    return ok


def _near_in_lane(a, o):
    """Whether band `o` is the next one above or below `a` in its lane (within 2.5 of a's
    heights, edge to edge)."""
    ay0, ay1 = a["box"][1], a["box"][1] + a["box"][3]
    oy0, oy1 = o["box"][1], o["box"][1] + o["box"][3]
    gap = max(oy0 - ay1, ay0 - oy1)
    return gap < 2.5 * (a["box"][3] + 1)


def valley_depth(grey, box_a, box_b):
    """How far the grey copy dips between two bands below the fainter of their peaks: the
    profile along the line between their centres, each point the median across a strip a
    quarter of the bands' size wide."""
    ca = np.array([box_a[0] + 0.5 * box_a[2], box_a[1] + 0.5 * box_a[3]])
    cb = np.array([box_b[0] + 0.5 * box_b[2], box_b[1] + 0.5 * box_b[3]])
    d = cb - ca
    length = float(np.hypot(*d))
    if length < 1.0:
        return 0.0
    u = d / length
    nrm = np.array([-u[1], u[0]])
    along_x = abs(u[0]) > abs(u[1])
    half = 0.25 * (min(box_a[3], box_b[3]) if along_x else min(box_a[2], box_b[2]))
    t = np.arange(0.0, length + 0.5, 0.5)
    o = np.arange(-max(1.0, half), max(1.0, half) + 0.5, 1.0)
    pts = ca[None, None, :] + t[:, None, None] * u + o[None, :, None] * nrm
    h, w = grey.shape
    px = np.clip(np.round(pts[..., 0]).astype(np.int64), 0, w - 1)
    py = np.clip(np.round(pts[..., 1]).astype(np.int64), 0, h - 1)
    prof = np.median(grey[py, px], axis=1)
    # Each band's peak within its own half of the way; the valley between the two peaks.
    mid = len(prof) // 2
    ia = int(np.argmax(prof[:mid + 1]))
    ib = mid + int(np.argmax(prof[mid:]))
    valley = float(prof[ia:ib + 1].min())
    return min(float(prof[ia]), float(prof[ib])) - valley


def generate(seed, index, kind=None, max_side=None):
    """Blot `index` of the stream `seed` (kind in turn when not given), drawn again from the
    same stream until it holds."""
    return lab_blots.generate(seed, index, kind, max_side, KINDS, draw_params, render)
