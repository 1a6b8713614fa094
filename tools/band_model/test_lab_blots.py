"""Lab blots hold their kinds, and every band of the measured row can be seen (numpy only;
JPEG cases need Debian's cjpeg and djpeg and are skipped without them).

    /usr/bin/python3 -m unittest discover -s tools/band_model -p 'test_*.py'
"""
import math
import os
import shutil
import struct
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blots  # noqa: E402
import lab_blots  # noqa: E402
import more_blots  # noqa: E402

HAVE_JPEG = shutil.which("cjpeg") is not None and shutil.which("djpeg") is not None


def draw(kind, seed, max_side=640, jpeg=HAVE_JPEG, **overrides):
    """A small lab blot of `kind`, drawn again until its measured row is visible."""
    attempt = 0
    while True:
        rng = np.random.default_rng([seed, attempt])
        p = lab_blots.draw_params(rng, kind, max_side=max_side)
        if not jpeg:
            p["jpeg_quality"] = 0
        p.update(overrides)
        out = lab_blots.render(rng, p)
        if out is not None:
            return out
        attempt += 1


def measured_row(truth):
    return sorted((b for b in truth["bands"] if b["row"] == truth["row"] and b["present"]),
                  key=lambda b: b["lane"])


def centre(b):
    x, y, w, h = b["box"]
    return x + 0.5 * w, y + 0.5 * h


def contrast_above_strips(grey, label, k, box):
    """A band's grey level over the membrane in strips just above and below it, measured apart
    from the generator: (median of the middle third of its box) - (median of the strips), and
    the strips' noise sigma (median absolute deviation)."""
    x, y, w, h = box
    core = grey[y + h // 3:y + h - h // 3 + 1, x + w // 3:x + w - w // 3 + 1]
    core_label = label[y + h // 3:y + h - h // 3 + 1, x + w // 3:x + w - w // 3 + 1]
    core = core[core_label == k] if (core_label == k).any() else core
    gap, tall = max(2, h // 3), max(4, h)
    strips, free = [], []
    for y0, y1 in ((y - gap - tall, y - gap), (y + h + gap + 1, y + h + gap + tall + 1)):
        y0, y1 = max(0, y0), min(grey.shape[0], y1)
        if y1 > y0:
            strips.append(grey[y0:y1, x:x + w + 1].ravel())
            free.append(label[y0:y1, x:x + w + 1].ravel() == 0)
    ring = np.concatenate(strips)[np.concatenate(free)]
    med = float(np.median(ring))
    return float(np.median(core)) - med, 1.4826 * float(np.median(np.abs(ring - med)))


def assert_boxes_are_label_extents(test, image, truth):
    """Each present band's box is the extent of its label; an absent band has no pixels."""
    label = truth["label"]
    test.assertEqual(image.shape[:2], label.shape)
    for k, band in enumerate(truth["bands"], start=1):
        ys, xs = np.nonzero(label == k)
        if not band["present"]:
            test.assertEqual(xs.size, 0)
            continue
        test.assertEqual(band["box"], [int(xs.min()), int(ys.min()), int(xs.max() - xs.min()),
                                       int(ys.max() - ys.min())])


def assert_row_starts_at_the_reference(test, truth):
    """The measured row's first band is lane 0 (the reference's) and its bands do not touch."""
    row = measured_row(truth)
    test.assertEqual(row[0]["lane"], 0)
    for a, b in zip(row, row[1:]):
        test.assertLess(a["box"][0] + a["box"][2], b["box"][0])


def visible_contrasts(image, truth):
    """(band, contrast, sigma) of each band of the measured row, measured apart from the
    generator (contrast_above_strips)."""
    grey = lab_blots.grey_copy(image, truth["invert"]).astype(np.float32)
    for k, band in enumerate(truth["bands"], start=1):
        if band["present"] and band["row"] == truth["row"]:
            yield (band,) + contrast_above_strips(grey, truth["label"], k, band["box"])


def box_centre(band, axis):
    return band["box"][axis] + 0.5 * band["box"][axis + 2]


class KindBlots:
    """A test case's blots by kind: self.blots maps a kind to (image, truth)."""

    def image(self, kind):
        return self.blots[kind][0]

    def truth(self, kind):
        return self.blots[kind][1]


class LabBlotTest(KindBlots, unittest.TestCase):
    """One small blot per kind (plus a few extra seeds), checked against its pixels."""

    @classmethod
    def setUpClass(cls):
        cls.blots = {kind: draw(kind, [41, i]) for i, kind in enumerate(lab_blots.KINDS)}

    def test_truth_agrees_with_the_label_mask(self):
        for kind, (image, truth) in self.blots.items():
            with self.subTest(kind=kind):
                self.assertEqual(len(truth["bands"]), truth["lanes"] * truth["rows"])
                self.assertTrue(2 <= truth["rows"] <= 4)
                assert_boxes_are_label_extents(self, image, truth)
                for band in truth["bands"]:
                    if band["present"]:
                        self.assertTrue(0.0 < band["strength"] <= 1.0)
                assert_row_starts_at_the_reference(self, truth)
                self.assertEqual(max(b["strength"] for b in measured_row(truth)), 1.0)

    def test_every_band_of_the_measured_row_is_visible(self):
        # At least 12 grey levels and 3 noise sigmas above the membrane next to it in the
        # program's grey copy, measured here by other code than the generator's; the recorded
        # contrast agrees with it.
        for kind, (image, truth) in self.blots.items():
            for band, contrast, sigma in visible_contrasts(image, truth):
                with self.subTest(kind=kind, lane=band["lane"]):
                    self.assertGreaterEqual(band["contrast"], lab_blots.MIN_CONTRAST)
                    self.assertGreaterEqual(contrast, 0.8 * lab_blots.MIN_CONTRAST)
                    self.assertGreaterEqual(contrast, 2.5 * sigma)
                    self.assertLess(abs(contrast - band["contrast"]),
                                    max(8.0, 0.25 * band["contrast"]))

    def test_each_kind_holds_its_case(self):
        image, truth = self.image, self.truth

        def row_angle(kind):
            row = measured_row(truth(kind))
            xs, ys = zip(*(centre(b) for b in row))
            return math.degrees(math.atan(np.polyfit(xs, ys, 1)[0]))

        def smile_depth(kind):
            # The measured row's centres against a parabola: depth from the middle to the ends.
            t = truth(kind)
            row = measured_row(t)
            xs, ys = zip(*(centre(b) for b in row))
            a = np.polyfit((np.array(xs) - 0.5 * t["width"]) / (0.5 * t["width"]), ys, 2)[0]
            return abs(a) / t["band_height"]

        def nearest_row(kind):
            t = truth(kind)
            ref = np.mean([centre(b)[1] for b in measured_row(t)])
            others = [np.mean([centre(b)[1] for b in t["bands"]
                               if b["row"] == r and b["present"]])
                      for r in range(t["rows"]) if r != t["row"]
                      and any(b["present"] for b in t["bands"] if b["row"] == r)]
            return min(abs(o - ref) for o in others) / t["band_height"]

        def bands_bright_on_dark(kind):
            # Raw camera counts: the membrane dark, the bands brighter, no Invert needed.
            t = truth(kind)
            grey = lab_blots.grey_copy(image(kind), False)
            b = measured_row(t)[0]
            cx, cy = (int(v) for v in centre(b))
            return not t["invert"] and grey[cy, cx] > np.median(grey) + 10

        cases = [
            ("film: 8-bit grey, dark bands", lambda: image("film").dtype == np.uint8
             and image("film").ndim == 2 and truth("film")["invert"]),
            ("film_colour: 8-bit RGB", lambda: image("film_colour").dtype == np.uint8
             and image("film_colour").shape[2] == 3 and truth("film_colour")["channels"] == 3),
            ("ccd_raw16: 16-bit, bright bands on a dark floor",
             lambda: image("ccd_raw16").dtype == np.uint16 and bands_bright_on_dark("ccd_raw16")),
            ("ccd_inverted16: 16-bit, dark bands", lambda: image("ccd_inverted16").dtype
             == np.uint16 and truth("ccd_inverted16")["invert"]),
            ("ccd_export: 8-bit", lambda: image("ccd_export").dtype == np.uint8),
            ("ccd_clean: strongest band 180-238 levels over the membrane",
             lambda: 170 <= max(b["contrast"] for b in measured_row(truth("ccd_clean"))) <= 245),
            ("dilution: the measured row spans 100x or more",
             lambda: min(b["strength"] for b in measured_row(truth("dilution"))) <= 0.01),
            ("close_rows: another row 1.5-3 band heights away",
             lambda: 1.2 <= nearest_row("close_rows") <= 3.3),
            ("tilted: the row at 1-3 degrees", lambda: 0.8 <= abs(row_angle("tilted")) <= 3.2),
            ("smiling: the row bends by up to 1.5 band heights",
             lambda: 0.3 <= smile_depth("smiling") <= 1.7),
            ("debris: tagged", lambda: "debris" in truth("debris")["tags"]),
        ]
        for name, holds in cases:
            with self.subTest(case=name):
                self.assertTrue(holds())

    def test_hand_loaded_lanes(self):
        # Pitch within +-10 % (and the bands' own +-2 % jitter) of the row's mean; band widths
        # within +-15 % of their mean (the label's 30 % edge follows the drawn width).
        for kind, (_, truth) in self.blots.items():
            if truth["tags"].count("tilt"):
                continue
            row = [b for b in measured_row(truth)]
            lanes = [b["lane"] for b in row]
            xs = [centre(b)[0] for b in row]
            steps = [(x1 - x0) / (l1 - l0) for x0, x1, l0, l1 in zip(xs, xs[1:], lanes, lanes[1:])]
            widths = [b["box"][2] + 1 for b in row if b["strength"] > 0.3 and not b["saturated"]]
            with self.subTest(kind=kind):
                for s in steps:
                    self.assertLess(abs(s / truth["lane_pitch"] - 1.0), 0.16)
                if len(widths) >= 2:
                    self.assertLessEqual(max(widths) / min(widths), 1.15 / 0.85 + 0.1)

    def test_empty_lanes_and_tight_right_crop(self):
        _, truth = draw("film", [43, 1], empty_lanes=2, crop_right=True, margin_right=0.0)
        row = measured_row(truth)
        lanes = {b["lane"] for b in row}
        inner_empty = [lane for lane in range(1, truth["lanes"] - 1) if lane not in lanes]
        self.assertTrue(1 <= len(inner_empty) <= 2)
        last = max(row, key=lambda b: b["lane"])
        right = last["box"][0] + last["box"][2]
        self.assertLess(truth["width"] - 1 - right, 0.3 * (last["box"][2] + 1) + 3)
        self.assertIn("cropped_right", truth["tags"])

    @unittest.skipUnless(HAVE_JPEG, "cjpeg and djpeg (libjpeg-turbo-progs) are not installed")
    def test_jpeg_image_is_the_decoding_of_its_file(self):
        image, truth = draw("film_colour", [44, 2], jpeg_quality=60)
        self.assertEqual(truth["jpeg_quality"], 60)
        self.assertEqual(truth["jpeg_bytes"][:2], b"\xff\xd8")
        again = lab_blots.decode_jpeg(truth["jpeg_bytes"], True)
        self.assertTrue(np.array_equal(again, image))

    def test_same_seed_same_blot(self):
        a, ta = draw("ccd_export", [45, 0], jpeg=False)
        b, tb = draw("ccd_export", [45, 0], jpeg=False)
        self.assertTrue(np.array_equal(a, b))
        self.assertEqual(ta["bands"], tb["bands"])


def draw_more(kind, seed, max_side=900):
    """A small blot of one of more_blots' kinds."""
    attempt = 0
    while True:
        rng = np.random.default_rng([seed, attempt])
        p = more_blots.draw_params(rng, kind, max_side=max_side)
        out = more_blots.render(rng, p)
        if out is not None:
            return out
        attempt += 1


def dip_between(grey, a, b):
    """How far the grey copy falls between two bands side by side, below the fainter one,
    measured apart from the generator: per column the mean over the rows both boxes share,
    the cores' medians against the lowest column between the boxes."""
    (ax, ay, aw, ah), (bx, by, bw, bh) = a["box"], b["box"]
    if ax > bx:
        (ax, ay, aw, ah), (bx, by, bw, bh) = (bx, by, bw, bh), (ax, ay, aw, ah)
    y0, y1 = max(ay, by), min(ay + ah, by + bh) + 1
    if y1 - y0 < 2:
        y0, y1 = min(ay, by), max(ay + ah, by + bh) + 1
    cols = grey[y0:y1].mean(axis=0)
    core_a = np.median(cols[ax + aw // 3:ax + aw - aw // 3 + 1])
    core_b = np.median(cols[bx + bw // 3:bx + bw - bw // 3 + 1])
    between = cols[ax + aw:bx + 1]
    return min(core_a, core_b) - float(between.min()) if between.size else 0.0


class MoreBlotTest(KindBlots, unittest.TestCase):
    """One blot per kind of more_blots, checked against its pixels."""

    @classmethod
    def setUpClass(cls):
        cls.blots = {kind: draw_more(kind, [51, i]) for i, kind in enumerate(more_blots.KINDS)}

    def test_truth_agrees_with_the_label_mask(self):
        for kind, (image, truth) in self.blots.items():
            with self.subTest(kind=kind):
                self.assertEqual((truth["height"], truth["width"]), truth["label"].shape)
                self.assertIn(kind, truth["tags"])
                assert_boxes_are_label_extents(self, image, truth)
                assert_row_starts_at_the_reference(self, truth)

    def test_every_band_of_the_measured_row_is_visible(self):
        for kind, (image, truth) in self.blots.items():
            for band, contrast, sigma in visible_contrasts(image, truth):
                with self.subTest(kind=kind, lane=band["lane"]):
                    self.assertGreaterEqual(band["contrast"], lab_blots.MIN_CONTRAST)
                    self.assertGreaterEqual(contrast, 0.8 * lab_blots.MIN_CONTRAST)
                    self.assertGreaterEqual(contrast, 2.5 * sigma)

    def test_an_empty_lane_lies_between_its_neighbours(self):
        # The scoring finds the ROI of an empty lane by that lane's box: a box left where the
        # band would have been before the blot was photographed or cropped points elsewhere.
        blots_by_case = dict(self.blots)
        blots_by_case["phone_photo with an empty lane"] = draw_more("phone_photo", [61, 1])
        checked = 0
        for case, (_, truth) in blots_by_case.items():
            row = sorted((b for b in truth["bands"] if b["row"] == truth["row"]),
                         key=lambda b: b["lane"])
            for k, band in enumerate(row):
                left = [b for b in row[:k] if b["present"]]
                right = [b for b in row[k + 1:] if b["present"]]
                if band["present"] or not left or not right:
                    continue
                a, b = left[-1], right[0]
                share = (band["lane"] - a["lane"]) / (b["lane"] - a["lane"])
                centre = [box_centre(a, axis) + share * (box_centre(b, axis) - box_centre(a, axis))
                          for axis in (0, 1)]
                with self.subTest(case=case, lane=band["lane"]):
                    checked += 1
                    self.assertLess(abs(box_centre(band, 0) - centre[0]),
                                    0.3 * truth["lane_pitch"])
                    self.assertLess(abs(box_centre(band, 1) - centre[1]), truth["band_height"])
        self.assertGreater(checked, 0)

    def test_neighbours_in_the_row_leave_a_valley(self):
        for kind, (image, truth) in self.blots.items():
            grey = lab_blots.grey_copy(image, truth["invert"]).astype(np.float32)
            row = measured_row(truth)
            for a, b in zip(row, row[1:]):
                if b["lane"] != a["lane"] + 1:
                    continue
                with self.subTest(kind=kind, lanes=(a["lane"], b["lane"])):
                    self.assertGreaterEqual(dip_between(grey, a, b), 4.0)

    def test_each_kind_holds_its_case(self):
        image, truth = self.image, self.truth

        def grey(kind):
            return lab_blots.grey_copy(image(kind), truth(kind)["invert"]).astype(np.float32)

        def gaps(kind):
            row = measured_row(truth(kind))
            return [b["box"][0] - (a["box"][0] + a["box"][2]) - 1 for a, b in zip(row, row[1:])
                    if b["lane"] == a["lane"] + 1]

        def widths(kind):
            return [b["box"][2] + 1 for b in measured_row(truth(kind))]

        def bright_on_dark(kind):
            t = truth(kind)
            raw = lab_blots.grey_copy(image(kind), False)
            cx, cy = (int(v) for v in centre(measured_row(t)[0]))
            return not t["invert"] and raw[cy, cx] > np.median(raw) + 10

        def photo_holds():
            t = truth("phone_photo")
            present = [b for b in t["bands"] if b["present"]]
            x0 = min(b["box"][0] for b in present)
            x1 = max(b["box"][0] + b["box"][2] for b in present)
            fit = min(1024.0 / t["width"], 1024.0 / t["height"])
            return (image("phone_photo").ndim == 3 and t["jpeg_bytes"][:2] == b"\xff\xd8"
                    and (x1 - x0) < 0.85 * t["width"]
                    and np.median(widths("phone_photo")) * fit < 60)

        def partners():
            # Each band of the measured row has its partner in the same lane, next row, 0.3 to
            # 1 band heights away (edge to edge, the label's edges a little inside).
            t = truth("doublet")
            out = []
            for b in measured_row(t):
                near = [o for o in t["bands"] if o["present"] and o["lane"] == b["lane"]
                        and abs(o["row"] - b["row"]) == 1]
                out += [max(o["box"][1] - (b["box"][1] + b["box"][3]),
                            b["box"][1] - (o["box"][1] + o["box"][3])) / t["band_height"]
                        for o in near]
            return out

        def ladder():
            t = truth("total_protein")
            rungs = [sum(b["present"] for b in t["bands"] if b["lane"] == lane)
                     for lane in range(t["lanes"])]
            # The smear: inside a lane between two rungs the stain shows over the membrane
            # between lanes.
            g = grey("total_protein")
            lane_x = [int(centre(b)[0]) for b in measured_row(t)[:2]]
            ys = sorted(int(centre(b)[1]) for b in t["bands"]
                        if b["present"] and b["lane"] == 0)
            mid = (ys[len(ys) // 2 - 1] + ys[len(ys) // 2]) // 2
            off = (lane_x[0] + lane_x[1]) // 2
            return t["rows"] >= 8 and max(rungs) >= 6, g[mid, lane_x[0]] > g[mid, off]

        def burnt():
            row = measured_row(truth("unequal_loading"))
            wide = max(row, key=lambda b: b["box"][2])
            faint = min(b["strength"] for b in row)
            return wide["box"][2] >= 1.15 * np.median(widths("unequal_loading")) and \
                wide["strength"] >= 0.8 and faint < 0.2

        def frown():
            t = truth("frowning")
            row = measured_row(t)
            xs, ys = zip(*(centre(b) for b in row))
            a = np.polyfit((np.array(xs) - 0.5 * t["width"]) / (0.5 * t["width"]), ys, 2)[0]
            steps = np.diff(xs) / np.diff([b["lane"] for b in row])
            drift = abs(np.polyfit(np.arange(len(steps)), steps, 1)[0]) * len(steps)
            return (a / t["band_height"], max(widths("frowning")) / min(widths("frowning")),
                    drift / t["lane_pitch"])

        def strip():
            t = truth("strip")
            tall = t["height"] / t["band_height"]
            cut = [b for b in t["bands"] if b["present"] and b["row"] != t["row"]
                   and (b["box"][1] == 0 or b["box"][1] + b["box"][3] == t["height"] - 1)]
            return 2.4 <= tall <= 5.1, "cut_neighbour" not in t["tags"] or bool(cut)

        cases = [
            ("phone_photo: colour JPEG, the film inside the frame, small bands", photo_holds),
            ("fluor16: 16-bit, bright bands on a dark floor, Invert off",
             lambda: image("fluor16").dtype == np.uint16 and bright_on_dark("fluor16")),
            ("fluor16: the measured row spans 20x or more",
             lambda: min(b["strength"] for b in measured_row(truth("fluor16"))) <= 0.05),
            ("fluor_lut: 8-bit colour through a table, bright on dark",
             lambda: image("fluor_lut").dtype == np.uint8 and image("fluor_lut").ndim == 3
             and bright_on_dark("fluor_lut")),
            ("wide_gel: 26-32 lanes", lambda: 26 <= truth("wide_gel")["lanes"] <= 32),
            ("wide_gel: 2-10 px between neighbours",
             lambda: 2 <= np.median(gaps("wide_gel")) <= 10),
            ("mini_gel: 15 wide lanes", lambda: truth("mini_gel")["lanes"] == 15 and
             np.median(widths("mini_gel")) >= 0.6 * truth("mini_gel")["lane_pitch"]),
            ("strip: 2.5-5 band heights tall", lambda: strip()[0]),
            ("strip: a tagged cut band touches the edge", lambda: strip()[1]),
            ("doublet: a partner 0.3-1 band heights away in every lane",
             lambda: len(partners()) == len(measured_row(truth("doublet")))
             and all(0.1 <= g <= 1.2 for g in partners())),
            ("total_protein: a ladder in every lane", lambda: ladder()[0]),
            ("total_protein: a smear under the ladder", lambda: ladder()[1]),
            ("unequal_loading: a burnt-out band wider than the others beside faint ones",
             burnt),
            ("frowning: the ends lower than the middle", lambda: frown()[0] >= 0.3),
            ("frowning: lanes of unequal width", lambda: frown()[1] >= 1.15),
            ("frowning: the pitch drifts along the row", lambda: frown()[2] >= 0.08),
        ]
        for name, holds in cases:
            with self.subTest(case=name):
                self.assertTrue(holds())

    def test_lookup_tables_rise_in_luma(self):
        # The program's grey copy of a pseudo-colour export must still order the signal.
        for name in more_blots.LUTS:
            luma = more_blots.lut_table(name) @ np.array([0.2126, 0.7152, 0.0722])
            with self.subTest(lut=name):
                self.assertTrue(np.all(np.diff(luma) >= 0.0))
                self.assertGreater(luma[-1] - luma[0], 0.2)

    def test_valley_depth(self):
        # Two bands side by side: a dip to the membrane, a shallow dip, none (joined).
        grey = np.zeros((20, 40), np.float32)
        a, b = [4, 6, 8, 6], [20, 6, 8, 6]
        for fill, expected in ((0.0, 100.0), (80.0, 20.0), (100.0, 0.0)):
            g = grey.copy()
            g[6:13, 4:13] = 100.0
            g[6:13, 20:29] = 100.0
            g[6:13, 13:20] = fill
            with self.subTest(between=fill):
                self.assertAlmostEqual(more_blots.valley_depth(g, a, b), expected)


class GreyCopyTest(unittest.TestCase):
    def test_colour_and_sixteen_bit_samples(self):
        # BT.709 integer luma of 8-bit samples; 16-bit ones first to 8 bits as round(v / 257).
        cases = [
            (np.array([[[255, 0, 0]]], np.uint8), False, 54),
            (np.array([[[255, 0, 0]]], np.uint8), True, 201),
            (np.array([[[0, 255, 0]]], np.uint8), False, 182),
            (np.array([[[10, 20, 30]]], np.uint8), False,
             (2126 * 10 + 7152 * 20 + 722 * 30) // 10000),
            (np.array([[[65535, 65535, 65535]]], np.uint16), False, 255),
            (np.array([[[385, 386, 128]]], np.uint16), False,
             (2126 * 1 + 7152 * 2 + 722 * 0) // 10000),
            (np.array([[385]], np.uint16), True, 254),
        ]
        for image, invert, expected in cases:
            with self.subTest(image=image.tolist(), invert=invert):
                self.assertEqual(int(lab_blots.grey_copy(image, invert)[0, 0]), expected)


class PngColourTest(unittest.TestCase):
    def test_rgb_png_header(self):
        image = np.zeros((3, 4, 3), np.uint8)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.png")
            blots.write_png(path, image)
            with open(path, "rb") as f:
                data = f.read()
        self.assertEqual(struct.unpack(">IIBB", data[16:26]), (4, 3, 8, 2))


if __name__ == "__main__":
    unittest.main()
