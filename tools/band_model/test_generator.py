#!/usr/bin/env python3
"""The synthetic blots' ground truth agrees with their pixels (numpy only).

    /usr/bin/python3 -m unittest discover -s tools/band_model -p 'test_*.py'
"""
import os
import struct
import sys
import tempfile
import unittest
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blots  # noqa: E402

SEEDS = [(3, 0), (3, 1), (17, 4), (42, 7), (99, 2), (123, 5)]


def grey_as_bright_bands(image, truth):
    """The grey copy the program builds with the image's Invert setting: bands bright."""
    return blots.to_gray8(image, truth["invert"]).astype(np.float32)


class GroundTruthTest(unittest.TestCase):
    def test_boxes_are_the_extents_of_the_masks(self):
        for seed, index in SEEDS:
            image, truth = blots.generate(seed, index, max_side=900)
            label = truth["label"]
            with self.subTest(seed=seed, index=index):
                self.assertEqual(image.shape, (truth["height"], truth["width"]))
                self.assertEqual(label.shape, image.shape)
                self.assertEqual(len(truth["bands"]), truth["lanes"] * truth["rows"])
                for k, band in enumerate(truth["bands"], start=1):
                    ys, xs = np.nonzero(label == k)
                    if not band["present"]:
                        self.assertEqual(xs.size, 0)
                        continue
                    self.assertGreater(xs.size, 0)
                    self.assertEqual(band["box"], [int(xs.min()), int(ys.min()),
                                                   int(xs.max() - xs.min()),
                                                   int(ys.max() - ys.min())])

    def test_bands_are_brighter_than_the_membrane_around_them(self):
        # In the grey copy the model sees, each clearly visible band's mask is brighter on
        # average than a ring of membrane around its box (faint bands may drown in blotches).
        for seed, index in SEEDS:
            image, truth = blots.generate(seed, index, max_side=900)
            grey = grey_as_bright_bands(image, truth)
            label = truth["label"]
            h, w = label.shape
            for k, band in enumerate(truth["bands"], start=1):
                if not band["present"] or band["faint"]:
                    continue
                x, y, bw, bh = band["box"]
                pad = max(3, bh)
                x0, y0 = max(0, x - 2), max(0, y - pad - 2)
                x1, y1 = min(w, x + bw + 3), min(h, y + bh + pad + 3)
                window = grey[y0:y1, x0:x1]
                inside = label[y0:y1, x0:x1] == k
                outside = label[y0:y1, x0:x1] == 0
                with self.subTest(seed=seed, index=index, band=k):
                    self.assertGreater(window[inside].mean(), window[outside].mean() + 8)

    def test_lanes_and_rows_are_ordered_and_apart(self):
        for seed, index in SEEDS:
            _, truth = blots.generate(seed, index, max_side=900)
            present = [b for b in truth["bands"] if b["present"]]
            with self.subTest(seed=seed, index=index):
                self.assertTrue(2 <= truth["lanes"] <= 24)
                self.assertTrue(1 <= truth["rows"] <= 4)
                for a in present:
                    for b in present:
                        if a["row"] == b["row"] and b["lane"] == a["lane"] + 1:
                            # Neighbouring bands of a row never touch.
                            self.assertLess(a["box"][0] + a["box"][2], b["box"][0])

    def test_same_seed_same_blot(self):
        a, ta = blots.generate(8, 3, max_side=600)
        b, tb = blots.generate(8, 3, max_side=600)
        c, _ = blots.generate(9, 3, max_side=600)
        self.assertTrue(np.array_equal(a, b))
        self.assertEqual(ta["bands"], tb["bands"])
        self.assertFalse(a.shape == c.shape and np.array_equal(a, c))

    def test_both_depths_and_polarities_occur(self):
        seen = set()
        for index in range(40):
            rng = np.random.default_rng([5, index])
            p = blots.draw_params(rng)
            seen.add((p["bit_depth"], p["dark_bands"]))
        self.assertEqual(seen, {(8, True), (8, False), (16, True), (16, False)})


def otsu_level(grey):
    """Otsu's level of an 8-bit image, from its histogram (the lowest best split)."""
    hist = np.bincount(grey.ravel(), minlength=256).astype(np.float64)
    p = hist / hist.sum()
    omega = np.cumsum(p)
    mu = np.cumsum(p * np.arange(256))
    between = (mu[-1] * omega - mu) ** 2 / np.maximum(omega * (1.0 - omega), 1e-12)
    return int(np.argmax(between))


def run_length(line, centre):
    """Length minus one of the run of true values through `centre`, or None when it is false."""
    if not line[centre]:
        return None
    lo = hi = centre
    while lo > 0 and line[lo - 1]:
        lo -= 1
    while hi < len(line) - 1 and line[hi + 1]:
        hi += 1
    return hi - lo


def neighbour_gaps(truth):
    """(gap, width of the left band) for every pair of present neighbours in a row."""
    out = []
    present = {(b["row"], b["lane"]): b for b in truth["bands"] if b["present"]}
    for (row, lane), a in present.items():
        b = present.get((row, lane + 1))
        if b is not None:
            out.append((b["box"][0] - (a["box"][0] + a["box"][2]) - 1, a["box"][2] + 1))
    return out


class KindsTest(unittest.TestCase):
    """One blot of every kind, checked against its pixels and against what the kind promises."""

    @classmethod
    def setUpClass(cls):
        cls.blots = {}
        for i, kind in enumerate(blots.KINDS):
            rng = np.random.default_rng([31, i])
            p = blots.draw_params(rng, max_side=700, kind=kind)
            cls.blots[kind] = blots.render(rng, p)

    def test_boxes_are_the_extents_of_the_masks(self):
        for kind, (image, truth) in self.blots.items():
            label = truth["label"]
            with self.subTest(kind=kind):
                self.assertEqual(image.shape, label.shape)
                self.assertEqual(truth["kind"], kind)
                for k, band in enumerate(truth["bands"], start=1):
                    ys, xs = np.nonzero(label == k)
                    if not band["present"]:
                        self.assertEqual(xs.size, 0)
                        continue
                    self.assertEqual(band["box"], [int(xs.min()), int(ys.min()),
                                                   int(xs.max() - xs.min()),
                                                   int(ys.max() - ys.min())])

    def test_visible_bands_are_brighter_than_the_membrane_around_them(self):
        for kind, (image, truth) in self.blots.items():
            grey = grey_as_bright_bands(image, truth)
            label = truth["label"]
            h, w = label.shape
            for k, band in enumerate(truth["bands"], start=1):
                if not band["present"] or band["faint"]:
                    continue
                x, y, bw, bh = band["box"]
                pad = max(3, bh)
                x0, y0 = max(0, x - 2), max(0, y - pad - 2)
                x1, y1 = min(w, x + bw + 3), min(h, y + bh + pad + 3)
                inside = label[y0:y1, x0:x1] == k
                outside = label[y0:y1, x0:x1] == 0
                with self.subTest(kind=kind, band=k):
                    window = grey[y0:y1, x0:x1]
                    self.assertGreater(window[inside].mean(), window[outside].mean() + 8)

    def test_neighbouring_bands_never_touch(self):
        for kind, (_, truth) in self.blots.items():
            with self.subTest(kind=kind):
                for gap, _ in neighbour_gaps(truth):
                    self.assertGreaterEqual(gap, 1)

    def test_each_kind_holds_its_case(self):
        def gaps(kind):
            return neighbour_gaps(self.blots[kind][1])

        def tags(kind):
            return self.blots[kind][1]["tags"]

        def bands(kind):
            return self.blots[kind][1]["bands"]

        def touches_edge(kind):
            t = self.blots[kind][1]
            return any(b["present"] and (b["box"][0] == 0 or b["box"][1] == 0
                                         or b["box"][0] + b["box"][2] == t["width"] - 1
                                         or b["box"][1] + b["box"][3] == t["height"] - 1)
                       for b in t["bands"])

        def empty_lane(kind):
            t = self.blots[kind][1]
            return any(not any(b["present"] for b in t["bands"] if b["lane"] == lane)
                       for lane in range(t["lanes"]))

        def drawn_rectangles(kind):
            t = self.blots[kind][1]
            return all(np.count_nonzero(t["label"] == k) == (b["box"][2] + 1) * (b["box"][3] + 1)
                       for k, b in enumerate(t["bands"], start=1) if b["present"])

        cases = [
            ("blank: no band at all", lambda: not any(b["present"] for b in bands("blank"))
             and not self.blots["blank"][1]["label"].any()),
            ("empty lanes: a lane without a band in every row", lambda: empty_lane("empty_lanes")),
            ("edge: a band touches the image's edge", lambda: touches_edge("edge")),
            ("wide gaps: gaps of about a band width or more",
             lambda: gaps("wide_gaps") and all(g >= 0.8 * bw for g, bw in gaps("wide_gaps"))),
            ("narrow gaps: gaps under a quarter band",
             lambda: gaps("narrow_gaps") and all(g <= 0.25 * bw for g, bw in gaps("narrow_gaps"))),
            ("drawn: flat rectangles with gaps of about half a band",
             lambda: drawn_rectangles("drawn") and gaps("drawn")
             and all(0.35 * bw <= g <= 0.65 * bw for g, bw in gaps("drawn"))),
            ("saturated: saturated bands", lambda: "saturated" in tags("saturated")),
            ("thresholded: tagged", lambda: "thresholded_look" in tags("thresholded")),
            ("stretched: tagged", lambda: "contrast_stretched" in tags("stretched")),
            ("sharp: tagged", lambda: "sharp_bands" in tags("sharp")),
            ("flat: tagged", lambda: "flat_bands" in tags("flat")),
            ("dust: tagged", lambda: "dust" in tags("dust")),
            ("clean: no fault", lambda: set(tags("clean")) <= {"soft_bands", "sixteen_bit",
                                                              "bright_bands", "many_lanes",
                                                              "wide_gaps", "narrow_gaps"}),
        ]
        for name, holds in cases:
            with self.subTest(case=name):
                self.assertTrue(holds())

    def test_unknown_kind_is_refused(self):
        with self.assertRaises(ValueError):
            blots.draw_params(np.random.default_rng(1), kind="cloudy")


class BandEdgeTest(unittest.TestCase):
    def test_labels_end_where_otsu_puts_the_edge_of_a_clean_band(self):
        # On clean blots the run of Otsu-foreground pixels through a band's centre is as long
        # as the band's box, give or take two pixels: the labels are not drawn tight.
        dx, dy = [], []
        for index in range(4):
            rng = np.random.default_rng([13, index])
            p = blots.draw_params(rng, max_side=800, kind="clean")
            image, truth = blots.render(rng, p)
            grey = blots.to_gray8(image, truth["invert"])
            fg = grey > otsu_level(grey)
            for band in truth["bands"]:
                if not band["present"]:
                    continue
                x, y, w, h = band["box"]
                across = run_length(fg[y + h // 2], x + w // 2)
                down = run_length(fg[:, x + w // 2], y + h // 2)
                if across is not None and down is not None and across < 2 * w:
                    dx.append(across - w)
                    dy.append(down - h)
        self.assertGreater(len(dx), 10)
        self.assertLessEqual(abs(float(np.median(dx))), 2.0)
        self.assertLessEqual(abs(float(np.median(dy))), 2.0)


class PreprocessingTest(unittest.TestCase):
    def test_fitted_sizes(self):
        # Worked by hand: s = min(1024 / w, 1024 / h), each side rounded half away from zero.
        cases = [((512, 256), (1024, 512)), ((4096, 2048), (1024, 512)),
                 ((1000, 3000), (341, 1024)), ((1024, 1024), (1024, 1024))]
        for (w, h), expected in cases:
            with self.subTest(size=(w, h)):
                self.assertEqual(blots.fitted_size(w, h), expected)

    def test_model_input_sits_top_left_with_zero_padding(self):
        gray = np.full((256, 512), 200, np.uint8)
        x = blots.model_input(gray)
        self.assertEqual(x.shape, (1024, 1024))
        self.assertTrue(np.allclose(x[:512, :], 200 / 255.0, atol=1 / 255.0))
        self.assertTrue(np.all(x[512:, :] == 0))

    def test_sixteen_bit_grey_is_rounded_division_by_257(self):
        v = np.array([[0, 128, 129, 257, 385, 386, 65535]], np.uint16)
        expected = np.round(v / 257.0 + 1e-9).astype(np.uint8)
        self.assertTrue(np.array_equal(blots.to_gray8(v, False), expected))
        self.assertTrue(np.array_equal(blots.to_gray8(v, True), 255 - expected))

    def test_fitted_mask_keeps_band_area(self):
        image, truth = blots.generate(11, 0, max_side=1500)
        m = blots.fit_mask(truth["label"])
        s = min(1024 / truth["width"], 1024 / truth["height"])
        area = (truth["label"] > 0).sum() * s * s
        self.assertAlmostEqual(m.sum() / area, 1.0, delta=0.15)


    def test_training_classes_keep_bands_apart(self):
        # 2048 x 1024 fits to 1024 x 512 (half size). Bands 1 and 2 touch; bands 3 and 4 are
        # 4 frame pixels apart (frame columns 700 .. 703); band 5 stands alone.
        label = np.zeros((1024, 2048), np.int32)
        for k, (x0, x1) in enumerate([(100, 300), (300, 500), (1200, 1400), (1408, 1600),
                                      (1800, 2000)], start=1):
            label[200:300, x0:x1] = k
        fw, fh = blots.fitted_size(2048, 1024)
        classes = blots.fit_classes(label, fw, fh, radius=3)
        self.assertEqual(classes.shape, (512, 1024))
        row = classes[125]
        sep = blots.SEPARATING
        # Where bands 1 and 2 touch, the last column of one and the first of the other.
        self.assertEqual(list(row[148:152]), [1, sep, sep, 1])
        # Between bands 3 and 4 the membrane within 3 pixels of both.
        self.assertEqual(list(row[699:705]), [1, 0, sep, sep, 0, 1])
        # Band 5 alone, the membrane around it and far from every band.
        self.assertTrue((row[900:1000] == 1).all())
        self.assertTrue((row[850:900] == 0).all() and (row[1000:] == 0).all())
        self.assertFalse((classes[:95] == sep).any() or (classes[155:] == sep).any())
        # Touching pair: 2 columns x 50 rows, and the membrane within 3 of both above and below
        # (columns 147 .. 152, rows 97 .. 99 and 150 .. 152); gap: columns 701 and 702 over
        # rows 97 .. 152.
        self.assertEqual(int((classes == sep).sum()), 2 * 50 + 6 * 6 + 2 * 56)


class PngTest(unittest.TestCase):
    def test_png_round_trip(self):
        for dtype, depth in ((np.uint8, 8), (np.uint16, 16)):
            image = (np.arange(35).reshape(5, 7) * 1000 % (256 if depth == 8 else 65536)).astype(dtype)
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "t.png")
                blots.write_png(path, image)
                with open(path, "rb") as f:
                    data = f.read()
            self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
            w, h, bit_depth = struct.unpack(">IIB", data[16:25])
            self.assertEqual((w, h, bit_depth), (7, 5, depth))
            n = struct.unpack(">I", data[33:37])[0]
            raw = zlib.decompress(data[41:41 + n])
            stride = 7 * depth // 8 + 1
            rows = [raw[y * stride + 1:(y + 1) * stride] for y in range(5)]
            back = np.frombuffer(b"".join(rows), ">u2" if depth == 16 else np.uint8).reshape(5, 7)
            self.assertTrue(np.array_equal(back, image))


if __name__ == "__main__":
    unittest.main()
