#!/usr/bin/python3
"""Trains the band-detection model on synthetic blots and exports it as ONNX.

    /usr/bin/python3 tools/band_model/train.py --seed 1

reproduces dnq_common/assets/band_model.onnx (on the same torch build and thread count: CPU
kernels may round differently elsewhere). It draws the training blots from the seed, feeds them
through the program's own preprocessing (8-bit grey copy, inverted for dark bands, Lanczos3 fit
to 1024 at the top-left, zero padding, / 255), trains on crops against per-pixel classes (band,
membrane, membrane between two bands: see blots.fit_classes) and writes the model with input `input`
[1,1,1024,1024] and output `output` [1,2,1024,1024] (channel 1 the band probability, channel 0
its complement). Torch is held to 4 threads (--threads), which also sets how many processes draw
the training blots.
"""
import argparse
import copy
import ctypes
import math
import os
import sys
import time
from multiprocessing import Pool

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blots  # noqa: E402
import lab_blots  # noqa: E402
import more_blots  # noqa: E402


def keep_freed_memory():
    """Torch frees and allocates its large buffers at every step. By default glibc hands blocks
    over a few megabytes back to the system at once and maps them afresh: on a virtual machine
    the page faults tripled the time of a step. Keep them in the heap instead."""
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:
        return
    m_trim_threshold, m_top_pad, m_mmap_threshold = -1, -2, -3
    libc.mallopt(m_mmap_threshold, 32 << 20)
    libc.mallopt(m_trim_threshold, 1 << 30)
    libc.mallopt(m_top_pad, 256 << 20)


SIDE = 1024
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def conv(cin, cout, stride=1, dilation=1):
    return nn.Conv2d(cin, cout, 3, stride=stride, padding=dilation, dilation=dilation)


def local_contrast(x):
    """The grey image less its local mean, over its local spread (means over about 36 x 36
    frame pixels, taken at quarter resolution, so it costs little), clamped to +-4 and scaled
    to +-1. A faint band then reads about as strongly as a strong one on its own membrane,
    whatever the export's levels. The zero padding stays 0."""
    m = F.avg_pool2d(x, 4)
    m2 = F.avg_pool2d(x * x, 4)
    mu = F.avg_pool2d(m, 9, stride=1, padding=4, count_include_pad=False)
    mu2 = F.avg_pool2d(m2, 9, stride=1, padding=4, count_include_pad=False)
    sd = torch.sqrt(F.relu(mu2 - mu * mu) + 1e-6)
    mu = F.interpolate(mu, scale_factor=4.0, mode="bilinear", align_corners=False)
    sd = F.interpolate(sd, scale_factor=4.0, mode="bilinear", align_corners=False)
    return torch.clamp((x - mu) / (sd + 0.02), -4.0, 4.0) * 0.25


def contrast_stats(x):
    """local_contrast's local mean and 1 / (4 (spread + 0.02)) at quarter resolution."""
    m = F.avg_pool2d(x, 4)
    m2 = F.avg_pool2d(x * x, 4)
    mu = F.avg_pool2d(m, 9, stride=1, padding=4, count_include_pad=False)
    mu2 = F.avg_pool2d(m2, 9, stride=1, padding=4, count_include_pad=False)
    sd = torch.sqrt(F.relu(mu2 - mu * mu) + 1e-6)
    return mu, 0.25 / (sd + 0.02)


def folded_stem(x, conv):
    """The stem's stride-2 convolution over the grey image and its local contrast, computed
    at the stem's own resolution: the local mean and spread are smooth (upsampled from quarter
    resolution), so over one 3 x 3 window conv((x - mu) s) = conv(x) s - mu s sum(w), with s and
    mu s taken at the output pixel. The full-resolution contrast image is never made; only its
    clamp to +-4 spreads is lost, which training sees as well. Two convolutions rather than one
    of both weights: ONNX Runtime would otherwise copy the joint output out of its blocked
    layout to split it."""
    w = conv.weight
    k = w.shape[0]
    image = F.conv2d(x, w[:, :1], conv.bias, stride=2, padding=1)
    scaled = F.conv2d(x, w[:, 1:], None, stride=2, padding=1)
    mu, inv = contrast_stats(x)
    stats = F.interpolate(torch.cat([inv, mu * inv], 1), scale_factor=2.0, mode="bilinear",
                          align_corners=False)
    wsum = w[:, 1].sum(dim=(1, 2)).view(1, k, 1, 1)
    return image + scaled * stats[:, :1] - stats[:, 1:] * wsum


class BandNet(nn.Module):
    """A small encoder-decoder: stride-2 stem, features down to 1/16 with dilated context,
    additive skips back up to 1/2, one band logit per pixel at 1/2 resolution. With
    `local_norm` the stem also sees the image's local contrast (local_contrast), with
    `fold_stem` computed at the stem's resolution (folded_stem)."""

    def __init__(self, local_norm=False, fold_stem=False):
        super().__init__()
        self.local_norm = local_norm
        self.fold_stem = local_norm and fold_stem
        self.enc0 = conv(2 if local_norm else 1, 8, 2)       # 1/2
        self.enc1 = conv(8, 12, 2)      # 1/4
        self.enc2 = conv(12, 24, 2)     # 1/8
        self.enc3 = conv(24, 32, 2)     # 1/16
        self.ctx1 = conv(32, 32, 1, 2)
        self.ctx2 = conv(32, 32, 1, 4)
        self.ctx3 = conv(32, 32, 1, 8)
        self.lat3 = nn.Conv2d(32, 24, 1)
        self.dec2 = conv(24, 24)
        self.lat2 = nn.Conv2d(24, 12, 1)
        self.dec1 = conv(12, 12)
        self.lat1 = nn.Conv2d(12, 8, 1)
        self.dec0 = nn.Conv2d(8, 8, 1)
        self.head = nn.Conv2d(8, 1, 1)

    def logits(self, x):
        if self.fold_stem:
            e0 = F.relu(folded_stem(x, self.enc0))
        else:
            if self.local_norm:
                x = torch.cat([x, local_contrast(x)], dim=1)
            e0 = F.relu(self.enc0(x))
        e1 = F.relu(self.enc1(e0))
        e2 = F.relu(self.enc2(e1))
        e3 = F.relu(self.enc3(e2))
        c = F.relu(self.ctx1(e3))
        c = F.relu(self.ctx2(c)) + c
        c = F.relu(self.ctx3(c)) + c
        d2 = F.relu(F.interpolate(self.lat3(c), scale_factor=2.0, mode="nearest") + e2)
        d2 = F.relu(self.dec2(d2))
        d1 = F.relu(F.interpolate(self.lat2(d2), scale_factor=2.0, mode="nearest") + e1)
        d1 = F.relu(self.dec1(d1))
        d0 = F.relu(F.interpolate(self.lat1(d1), scale_factor=2.0, mode="nearest") + e0)
        d0 = F.relu(self.dec0(d0))
        return F.interpolate(self.head(d0), scale_factor=2.0, mode="bilinear",
                             align_corners=False)


class Exported(nn.Module):
    """The program's contract: two channels, background probability then band probability."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        p = torch.sigmoid(self.net.logits(x))
        return torch.cat([1.0 - p, p], dim=1)


def training_kind(index):
    """Every other blot draws its faults at random; the rest force each kind in turn."""
    if index % 2 == 0:
        return "mixed"
    return blots.KINDS[1 + (index // 2) % (len(blots.KINDS) - 1)]


FAINT = 3  # training class: a band under a quarter of its row's strongest, weighted up


def make_one(job):
    """Fitted grey input (uint8) and training classes of blot `index`, the fitted region
    only. Indexes from `lab_from` on are lab blots (lab_blots.py), each kind in turn, drawn
    at 1100 to 2048 pixels on the long side. With `more_kinds`, every blot is one of
    more_blots.py, those kinds in turn, drawn at 1100 to 1600 pixels on the long side."""
    seed, index, max_side, radius, lab_from = job[:5]
    more_kinds = job[5] if len(job) > 5 else None
    if more_kinds:
        side = int(np.random.default_rng([seed, 78, index]).integers(1100, 1601))
        img, truth = more_blots.generate(seed + 500, index,
                                         kind=more_kinds[index % len(more_kinds)],
                                         max_side=side)
        gray = lab_blots.grey_copy(img, truth["invert"])
    elif lab_from is not None and index >= lab_from:
        i = index - lab_from
        side = int(np.random.default_rng([seed, 77, i]).integers(1100, 2049))
        img, truth = lab_blots.generate(seed, i, kind=lab_blots.KINDS[i % len(lab_blots.KINDS)],
                                        max_side=side)
        gray = lab_blots.grey_copy(img, truth["invert"])
    else:
        img, truth = blots.generate(seed, index, max_side=max_side, kind=training_kind(index))
        gray = blots.to_gray8(img, truth["invert"])
    x = blots.model_input(gray)
    fw, fh = blots.fitted_size(truth["width"], truth["height"])
    t = blots.fit_classes(truth["label"], fw, fh, radius)
    faint = [k for k, b in enumerate(truth["bands"], start=1) if b["present"] and b["faint"]]
    if faint:
        in_faint = blots.fit_mask(np.isin(truth["label"], faint).astype(np.uint16))[:fh, :fw]
        t[(t == 1) & (in_faint > 0)] = FAINT
    return np.round(x[:fh, :fw] * 255.0).astype(np.uint8), t


def make_set(seed, count, max_side, radius, workers, log, lab=0):
    """Fitted grey inputs and training classes of `count` blots (the last `lab` of them lab
    blots), drawn in `workers` processes."""
    images, masks = [], []
    t0 = time.time()
    with Pool(workers) as pool:
        jobs = [(seed, i, max_side, radius, count - lab if lab else None) for i in range(count)]
        for i, (x, m) in enumerate(pool.imap(make_one, jobs, chunksize=4)):
            images.append(x)
            masks.append(m)
            if (i + 1) % 200 == 0:
                log(f"generated {i + 1}/{count} blots in {time.time() - t0:.0f} s")
    return images, masks


def write_cached_set(cache, seed, count, max_side, radius, workers, log, lab, start=0,
                     more_kinds=None):
    """Draws the set into CACHE.x.npy and CACHE.m.npy ([count, 1024, 1024] bytes, the fitted
    region at the top-left) and CACHE.sizes.npy, last, as the mark of a complete set. Runs
    that share a cache map the same files, so the machine holds the set once. With `start`,
    goes on with an unfinished cache whose first `start` blots (of the generator in blots.py)
    are drawn. With `more_kinds`, the set is of those kinds of more_blots.py."""
    mode = "r+" if start else "w+"
    xs = np.lib.format.open_memmap(cache + ".x.npy", mode, np.uint8, (count, SIDE, SIDE))
    ms = np.lib.format.open_memmap(cache + ".m.npy", mode, np.uint8, (count, SIDE, SIDE))
    sizes = np.zeros((count, 2), np.int32)
    for i in range(start):
        p = blots.draw_params(np.random.default_rng([seed, i]), max_side=max_side,
                              kind=training_kind(i))
        fw, fh = blots.fitted_size(p["width"], p["height"])
        sizes[i] = fh, fw
    t0 = time.time()
    with Pool(workers) as pool:
        jobs = [(seed, i, max_side, radius, count - lab if lab else None, more_kinds)
                for i in range(start, count)]
        for i, (x, m) in enumerate(pool.imap(make_one, jobs, chunksize=4), start=start):
            xs[i, :x.shape[0], :x.shape[1]] = x
            ms[i, :m.shape[0], :m.shape[1]] = m
            sizes[i] = x.shape
            if (i + 1) % 200 == 0:
                log(f"generated {i + 1}/{count} blots in {time.time() - t0:.0f} s")
    xs.flush()
    ms.flush()
    del xs, ms
    np.save(cache + ".sizes.npy", sizes)


def open_cached_set(cache):
    xs = np.load(cache + ".x.npy", mmap_mode="r")
    ms = np.load(cache + ".m.npy", mmap_mode="r")
    sizes = np.load(cache + ".sizes.npy")
    return ([xs[i, :fh, :fw] for i, (fh, fw) in enumerate(sizes)],
            [ms[i, :fh, :fw] for i, (fh, fw) in enumerate(sizes)])


def open_partial_set(cache):
    """The blots drawn so far of a cache another run is still drawing (in order): the leading
    entries that hold an image, each whole 1024 frame (the fitted size is written only at the
    end; crops take the padding in any case)."""
    xs = np.load(cache + ".x.npy", mmap_mode="r")
    ms = np.load(cache + ".m.npy", mmap_mode="r")
    done = 0
    # The last entry read may be half written: leave it out.
    while done < len(xs) and xs[done].any() and ms[done].any():
        done += 1
    done = max(0, done - 1)
    return [xs[i] for i in range(done)], [ms[i] for i in range(done)]


def sample_batch(rng, images, masks, batch, crop):
    """Random crops of the 1024 frame (the zero padding included), flipped at random, some with
    the image's contrast, brightness and gamma changed (the padding stays 0, as the program
    leaves it)."""
    xs = np.zeros((batch, 1, crop, crop), np.float32)
    ys = np.zeros((batch, 1, crop, crop), np.uint8)
    for b in range(batch):
        k = int(rng.integers(0, len(images)))
        img, m = images[k], masks[k]
        fh, fw = img.shape
        # Crop origin inside the 1024 frame, biased toward the image itself.
        oy = int(rng.integers(0, max(1, min(SIDE - crop, fh - crop // 2)) + 1))
        ox = int(rng.integers(0, max(1, min(SIDE - crop, fw - crop // 2)) + 1))
        sub = img[oy:oy + crop, ox:ox + crop] / np.float32(255.0)
        msub = m[oy:oy + crop, ox:ox + crop]
        if rng.random() < 0.3:
            gain, offset = rng.uniform(0.6, 1.4), rng.uniform(-0.15, 0.15)
            sub = np.clip(gain * sub + offset, 0.0, 1.0) ** np.float32(rng.uniform(0.7, 1.4))
            sub = np.round(sub * 255.0) / np.float32(255.0)  # the program feeds 8-bit values
        xs[b, 0, :sub.shape[0], :sub.shape[1]] = sub
        ys[b, 0, :msub.shape[0], :msub.shape[1]] = msub
        if rng.random() < 0.5:
            xs[b], ys[b] = xs[b, :, :, ::-1], ys[b, :, :, ::-1]
        if rng.random() < 0.5:
            xs[b], ys[b] = xs[b, :, ::-1, :], ys[b, :, ::-1, :]
    return torch.from_numpy(xs), torch.from_numpy(np.ascontiguousarray(ys))


def loss_fn(logit, classes, pos_weight, gap_weight, faint_weight=1.0):
    target = ((classes == 1) | (classes == FAINT)).float()
    weight = torch.ones_like(target)
    weight[classes == 1] = pos_weight
    weight[classes == FAINT] = pos_weight * faint_weight
    weight[classes == blots.SEPARATING] = gap_weight
    bce = F.binary_cross_entropy_with_logits(logit, target, weight=weight)
    p = torch.sigmoid(logit)
    inter = (p * target).sum()
    dice = 1.0 - (2.0 * inter + 1.0) / (p.sum() + target.sum() + 1.0)
    return bce + dice


def _varint(buf, pos):
    value, shift = 0, 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, pos
        shift += 7


def _fields(buf):
    """(field number, wire type, value) of one protobuf message; values of length-delimited
    fields as bytes."""
    pos = 0
    while pos < len(buf):
        key, pos = _varint(buf, pos)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _varint(buf, pos)
        elif wire == 1:
            value, pos = buf[pos:pos + 8], pos + 8
        elif wire == 2:
            n, pos = _varint(buf, pos)
            value, pos = buf[pos:pos + n], pos + n
        elif wire == 5:
            value, pos = buf[pos:pos + 4], pos + 4
        else:
            raise ValueError(f"unsupported protobuf wire type {wire}")
        yield field, wire, value


def onnx_weights(path):
    """The float initializers of an ONNX model by name (enough of the format to start a run
    from an exported model: ModelProto.graph = 7, GraphProto.initializer = 5, TensorProto
    dims = 1, data_type = 2, float_data = 4, name = 8, raw_data = 9)."""
    with open(path, "rb") as f:
        model = f.read()
    weights = {}
    for field, _, graph in _fields(model):
        if field != 7:
            continue
        for gfield, _, tensor in _fields(graph):
            if gfield != 5:
                continue
            dims, name, data, floats = [], "", None, []
            for tf, wire, v in _fields(tensor):
                if tf == 1:
                    if wire == 2:
                        p = 0
                        while p < len(v):
                            d, p = _varint(v, p)
                            dims.append(d)
                    else:
                        dims.append(v)
                elif tf == 8:
                    name = v.decode()
                elif tf == 9:
                    data = np.frombuffer(v, "<f4")
                elif tf == 4:
                    floats.append(np.frombuffer(v, "<f4") if wire == 2
                                  else np.frombuffer(v, "<f4"))
            if data is None:
                data = np.concatenate(floats) if floats else np.zeros(0, np.float32)
            weights[name] = data.reshape(dims).copy()
    return weights


def load_onnx_into(net, path):
    """Starts `net` from the weights of an exported BandNet (named net.<layer>.<param>). A stem
    that takes the local contrast as well starts with zero weights on it, so the network begins
    as exactly the model it came from."""
    weights = onnx_weights(path)
    if "net.enc0.weight" not in weights:
        # A folded stem (folded_stem) is exported as two convolutions, one per input channel,
        # the second's weights also summed in the graph.
        k = weights["net.enc1.weight"].shape[1]
        free = [v for name, v in weights.items() if not name.startswith("net.")]
        halves = [v for v in free if v.shape == (k, 1, 3, 3)]
        summed = [v for v in free if v.shape == (k, 3, 3)]
        contrast = [v for v in halves if summed and np.array_equal(v[:, 0], summed[0])]
        image = [v for v in halves if not (contrast and v is contrast[0])]
        if len(halves) != 2 or len(contrast) != 1 or len(image) != 1:
            raise ValueError(f"{path} has no stem weights this network can read")
        weights["net.enc0.weight"] = np.concatenate([image[0], contrast[0]], axis=1)
    state = net.state_dict()
    for key in state:
        w = weights.get("net." + key)
        if w is None:
            raise ValueError(f"{path} has no weights for {key}")
        t = torch.from_numpy(w)
        if key == "enc0.weight" and t.shape != state[key].shape:
            pad = torch.zeros(state[key].shape)
            pad[:, :t.shape[1]] = t
            t = pad
        state[key] = t
    net.load_state_dict(state)


def export(net, path, logit_offset=0.0):
    """Writes the model as ONNX. `logit_offset` is added to the band logit: it moves the edge
    the program cuts at (probability 0.5) outward for a positive offset. Added to the head's
    bias, which is exact: the bilinear upsampling after the head keeps constants."""
    net = copy.deepcopy(net)
    with torch.no_grad():
        net.head.bias += logit_offset
    net.eval()
    model = Exported(net)
    dummy = torch.zeros(1, 1, SIDE, SIDE)
    tmp = path + ".tmp"
    with torch.no_grad():
        torch.onnx.export(model, dummy, tmp, input_names=["input"], output_names=["output"],
                          opset_version=12, do_constant_folding=True)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--images", type=int, default=3200, help="synthetic blots to train on")
    ap.add_argument("--steps", type=int, default=30000)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--crop", type=int, default=448)
    ap.add_argument("--threads", type=int, default=4, help="torch threads and generator processes")
    ap.add_argument("--workers", type=int, default=0,
                    help="generator processes, when other than --threads")
    ap.add_argument("--max-side", type=int, default=2048, help="longest side of a training blot")
    ap.add_argument("--out", default=os.path.join(ROOT, "dnq_common", "assets", "band_model.onnx"))
    ap.add_argument("--checkpoint", default="", help="also save the torch weights here")
    ap.add_argument("--set-cache", default="",
                    help="keep the drawn training set in PATH.<seed>.<images>.<max side>.npz and "
                         "reuse it (the set depends on nothing else)")
    ap.add_argument("--lr", type=float, default=3e-3, help="peak learning rate")
    ap.add_argument("--pos-weight", type=float, default=1.5, help="weight of band pixels in the loss")
    ap.add_argument("--gap-weight", type=float, default=4.0,
                    help="weight of membrane pixels between two bands in the loss")
    ap.add_argument("--gap-radius", type=int, default=3,
                    help="membrane pixels within this many frame pixels of two bands are "
                         "between them")
    ap.add_argument("--logit-offset", type=float, default=0.0,
                    help="added to the band logit of the exported model (see export)")
    ap.add_argument("--init", default="", help="start from these torch weights (a --checkpoint) "
                    "or from an exported model (a .onnx file)")
    ap.add_argument("--lab", type=int, default=0,
                    help="of the --images training blots, this many are lab blots (lab_blots.py)")
    ap.add_argument("--more", type=int, default=0,
                    help="add this many blots of more_blots.py's kinds (drawn from seed + 500, "
                         "kept in a cache of their own)")
    ap.add_argument("--partial", action="store_true",
                    help="train on the blots drawn so far of a --more set another run is "
                         "still drawing into the same --set-cache")
    ap.add_argument("--hold-out", default="phone_photo,total_protein",
                    help="more_blots.py kinds never drawn for training (comma-separated)")
    ap.add_argument("--local-norm", action="store_true",
                    help="the stem also sees the image's local contrast (see local_contrast)")
    ap.add_argument("--fold-stem", action="store_true",
                    help="with --local-norm, compute the local contrast inside the stem's "
                         "convolution at half resolution (see folded_stem): a third cheaper")
    ap.add_argument("--faint-weight", type=float, default=1.0,
                    help="extra weight of the pixels of bands under a quarter of their row's "
                         "strongest")
    ap.add_argument("--blend", default="",
                    help="with --export-only, average the --init weights with this model's")
    ap.add_argument("--blend-weight", type=float, default=0.15,
                    help="the --blend model's share of the average")
    ap.add_argument("--export-only", action="store_true",
                    help="write the --init weights as a model with this run's stem, untrained")
    ap.add_argument("--stop-after", type=int, default=0,
                    help="end the run after N of its --steps steps (the schedule still spans "
                         "--steps) and export the model as it is then")
    ap.add_argument("--snapshot-every", type=int, default=0,
                    help="also export the model every N steps to OUT.stepN.onnx (to watch a run)")
    args = ap.parse_args()

    if args.export_only:
        net = BandNet(local_norm=args.local_norm, fold_stem=args.fold_stem)
        load_onnx_into(net, args.init)
        if args.blend:
            # The weights' average with another run's of the same lineage (a fine-tuning and
            # the model it started from): the tuned run's gains on new kinds, less of its
            # drift on the old ones.
            other = BandNet(local_norm=args.local_norm, fold_stem=args.fold_stem)
            load_onnx_into(other, args.blend)
            mine, theirs = net.state_dict(), other.state_dict()
            w = args.blend_weight
            net.load_state_dict({k: (1 - w) * v + w * theirs[k] if v.is_floating_point() else v
                                 for k, v in mine.items()})
        export(net, args.out, args.logit_offset)
        return

    keep_freed_memory()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    # A run that goes on from earlier weights draws other crops than the run that made them.
    rng = np.random.default_rng([args.seed + 1000003, 1] if args.init else args.seed + 1000003)
    t0 = time.time()

    def log(msg):
        print(f"[{time.time() - t0:7.1f} s] {msg}", flush=True)

    # Blot i of the training set is drawn from the stream (seed, i); evaluation sets use
    # seeds no training run uses (see make_eval_set.py).
    cache = args.set_cache and (f"{args.set_cache}.{args.seed}.{args.images}.{args.max_side}"
                                f".r{args.gap_radius}.lab{args.lab}")
    if cache and os.path.exists(cache + ".sizes.npy"):
        images, masks = open_cached_set(cache)
    elif cache:
        write_cached_set(cache, args.seed, args.images, args.max_side, args.gap_radius,
                         args.workers or args.threads, log, args.lab)
        images, masks = open_cached_set(cache)
    else:
        images, masks = make_set(args.seed, args.images, args.max_side, args.gap_radius,
                                 args.workers or args.threads, log, args.lab)
    if args.more:
        held = {k for k in args.hold_out.split(",") if k}
        unknown = held - set(more_blots.KINDS)
        if unknown:
            raise SystemExit(f"unknown kinds to hold out: {sorted(unknown)}")
        kinds = tuple(k for k in more_blots.KINDS if k not in held)
        more_cache = (f"{args.set_cache}.more.{args.seed}.{args.more}.r{args.gap_radius}"
                      f".{'-'.join(kinds)}") if args.set_cache else ""
        if not more_cache:
            raise SystemExit("--more needs --set-cache")
        if os.path.exists(more_cache + ".sizes.npy"):
            more_images, more_masks = open_cached_set(more_cache)
        elif args.partial and os.path.exists(more_cache + ".x.npy"):
            more_images, more_masks = open_partial_set(more_cache)
            log(f"{len(more_images)} of {args.more} blots of the unfinished set {more_cache}")
        else:
            write_cached_set(more_cache, args.seed, args.more, args.max_side, args.gap_radius,
                             args.workers or args.threads, log, 0, more_kinds=kinds)
            more_images, more_masks = open_cached_set(more_cache)
        images, masks = images + more_images, masks + more_masks
        log(f"trained kinds of more_blots.py: {', '.join(kinds)}; held out: "
            f"{', '.join(sorted(held)) or 'none'}")
    log(f"training set ready: {len(images)} blots")

    net = BandNet(local_norm=args.local_norm, fold_stem=args.fold_stem)
    if args.init.endswith(".onnx"):
        load_onnx_into(net, args.init)
    elif args.init:
        net.load_state_dict(torch.load(args.init))
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    warm = 100
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min(1.0, (s + 1) / warm) * 0.5 * (1 + math.cos(math.pi * min(1.0, s / args.steps))))
    net.train()
    running = None
    last = min(args.steps, args.stop_after) if args.stop_after > 0 else args.steps
    for step in range(last):
        x, y = sample_batch(rng, images, masks, args.batch, args.crop)
        loss = loss_fn(net.logits(x), y, args.pos_weight, args.gap_weight, args.faint_weight)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        if (step + 1) % 50 == 0:
            log(f"step {step + 1}/{args.steps} loss {running:.4f}")
        if args.snapshot_every and (step + 1) % args.snapshot_every == 0 and step + 1 < last:
            export(net, f"{args.out}.step{step + 1}.onnx", args.logit_offset)
            if args.checkpoint:
                torch.save(net.state_dict(), f"{args.checkpoint}.step{step + 1}.pt")
    if args.checkpoint:
        torch.save(net.state_dict(), args.checkpoint)
    export(net, args.out, args.logit_offset)
    log(f"wrote {args.out} ({os.path.getsize(args.out)} bytes)")


if __name__ == "__main__":
    main()
