"""The folded stem computes what the full-resolution one does, and models with either stem can
start another run (needs torch, Debian's python3-torch; skipped without it).

    /usr/bin/python3 -m unittest discover -s tools/band_model -p 'test_*.py'
"""
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import torch
    import torch.nn.functional as F
    import train
except ImportError:  # torch is not installed
    torch = None


@unittest.skipIf(torch is None, "torch (python3-torch) is not installed")
class FoldedStemTest(unittest.TestCase):
    def setUp(self):
        torch.manual_seed(3)
        torch.set_num_threads(1)

    def test_folded_stem_matches_the_contrast_image(self):
        # A membrane with a gradient, bands and noise: the contrast stays inside the clamp, so
        # the two stems agree up to the smooth statistics' variation over one window.
        ys, xs = np.mgrid[0:256, 0:256].astype(np.float32)
        img = 0.2 + 0.3 * xs / 256 + 0.02 * np.random.default_rng(1).normal(size=(256, 256))
        for cx in range(30, 250, 40):
            img += 0.15 * np.exp(-(((xs - cx) / 12) ** 2 + ((ys - 128) / 5) ** 2))
        x = torch.from_numpy(img.astype(np.float32))[None, None]
        conv = torch.nn.Conv2d(2, 8, 3, stride=2, padding=1)
        with torch.no_grad():
            full = conv(torch.cat([x, train.local_contrast(x)], 1))
            folded = train.folded_stem(x, conv)
        self.assertEqual(full.shape, folded.shape)
        inner = (slice(None), slice(None), slice(8, -8), slice(8, -8))
        err = (full - folded)[inner].abs()
        scale = full[inner].abs().mean()
        self.assertLess(float(err.mean() / scale), 0.05)

    def test_exported_models_start_another_run(self):
        # Both stems export with the same weights and read back exactly.
        for fold in (False, True):
            net = train.BandNet(local_norm=True, fold_stem=fold)
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "m.onnx")
                train.export(net, path)
                for into_fold in (False, True):
                    back = train.BandNet(local_norm=True, fold_stem=into_fold)
                    train.load_onnx_into(back, path)
                    with self.subTest(exported_folded=fold, read_folded=into_fold):
                        for key, value in net.state_dict().items():
                            self.assertTrue(torch.equal(value, back.state_dict()[key]), key)


if __name__ == "__main__":
    unittest.main()
