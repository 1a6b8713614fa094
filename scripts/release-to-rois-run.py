#!/usr/bin/python3
"""Mouse release to ROIs drawn in the real program: the model path against the threshold path.

Makes a workspace of one 4096 x 3072 16-bit grey TIFF blot (twelve dark bands), starts the built
program under its own Xvfb display with a private store that reopens that workspace, once with
the band-detection model switched off (threshold path) and once with it on (model path), and
drives it as a user does: the image is shown, a rectangle is dragged over the first band, and
after the button is let go the program proposes a ROI for every other lane. The time from the
release (sent through the XTest extension, so no helper process sits in between) to the first
change of a thin strip of the screen across the other bands (the outlines of the proposed ROIs)
is one sample. Then the edit is undone and the user waits 3 s before the next drag.

Needs Xvfb and xdotool. Run with Debian's python (numpy and PIL):
    /usr/bin/python3 scripts/release-to-rois-run.py --program build/src/densitra
About 2 minutes for the default 12 drags per path.
"""

import argparse
import ctypes
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 4096, 3072
ENTRY_X, FIRST_ENTRY_Y = 60, 88
WINDOW_W, WINDOW_H = 1280, 1350
BAND_TOP, BAND_HEIGHT = 1400, 120


def make_workspace(folder):
    """Dark bands on a light membrane, twelve lanes, seeded noise."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "blot_00.tif"
    if path.exists():
        return
    rng = np.random.default_rng(2026)
    base = np.full((HEIGHT, WIDTH), 52000, np.int32)
    for lane in range(12):
        x0 = 200 + lane * 300
        base[BAND_TOP:BAND_TOP + BAND_HEIGHT, x0:x0 + 220] -= 15000 + int(rng.integers(0, 20000))
    noise = rng.integers(0, 1500, size=(HEIGHT, WIDTH), dtype=np.int32)
    Image.fromarray(np.clip(base + noise, 0, 65535).astype(np.uint16)).save(path)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads screen pixels and sends pointer events straight through Xlib and XTest."""

    def __init__(self, name):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage = None  # a macro in Xlib; XFree frees what XGetImage made
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(name.encode())
        if not self.display:
            raise RuntimeError("no display " + name)
        self.root = self.x11.XDefaultRootWindow(self.display)

    def grab(self, x, y, w, h):
        image = self.x11.XGetImage(self.display, self.root, x, y, w, h, 0xFFFFFFFF, 2)
        if not image:
            return b""
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * h)
        self.x11.XFree(ctypes.c_void_p(image.contents.data))
        self.x11.XFree(ctypes.cast(image, ctypes.c_void_p))
        return data

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1 if down else 0, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def xdo(display, *args):
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, check=False).stdout.strip()


def wait_for(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


def image_rect(screen):
    """Where the shown image is drawn: the bright membrane along the canvas's middle lines."""
    data = screen.grab(0, 0, WINDOW_W, WINDOW_H)
    pixels = np.frombuffer(data, np.uint8).reshape(WINDOW_H, -1, 4)[:, :WINDOW_W, :3]
    shot = pixels.astype(int).mean(axis=2)
    middle_x, middle_y = 600, WINDOW_H // 2
    column = np.nonzero(shot[40:WINDOW_H - 40, middle_x] > 30)[0] + 40
    row = np.nonzero(shot[middle_y, 150:WINDOW_W - 170] > 30)[0] + 150
    return row[0], column[0], row[-1] + 1, column[-1] + 1


def run_path(program, workspace, display, model_on, drags, pause, run):
    for stale in workspace.iterdir():
        if stale.suffix == ".dnq" or stale.name.startswith("."):
            stale.unlink()
    home = run / ("model" if model_on else "threshold")
    for sub in ("home", "data/densitra", "tmp"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    state = {"current_experiment_metadata": {
        "uuid": "0d5f1a2e-3b4c-4d5e-8f90-123456789abc", "name": "Release", "description": "",
        "workspace": str(workspace)},
        "settings": {"features": {"AiBandDetection": model_on}}}
    (home / "data/densitra/app.json").write_text(json.dumps({"app": json.dumps(state)}))
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1400x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc = None
    samples = []
    try:
        time.sleep(1.0)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(home / "home"),
               "XDG_DATA_HOME": str(home / "data"), "TMPDIR": str(home / "tmp"),
               "DISPLAY": display}
        proc = subprocess.Popen([str(program)], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        window = wait_for(lambda: xdo(display, "search", "--name", "^Densitra$"), 30)
        if not window:
            sys.exit("no Densitra window")
        window = window.split()[0]
        xdo(display, "windowsize", window, str(WINDOW_W), str(WINDOW_H))
        time.sleep(2.0)
        xdo(display, "mousemove", str(ENTRY_X), str(FIRST_ENTRY_Y), "click", "1")
        time.sleep(3.0)
        screen = Screen(display)
        left, top, right, bottom = image_rect(screen)
        scale = (right - left) / WIDTH
        x0, y0 = left + int(190 * scale), top + int((BAND_TOP - 10) * scale)
        x1, y1 = left + int(430 * scale), top + int((BAND_TOP + BAND_HEIGHT + 10) * scale)
        # A strip across the other eleven bands at mid-height, where their outlines appear.
        strip_x = left + int(560 * scale)
        strip_w = int(3300 * scale)
        strip_y = top + int((BAND_TOP + BAND_HEIGHT // 2) * scale)
        xdo(display, "windowfocus", "--sync", window)
        for _ in range(drags):
            screen.move(x0, y0)
            time.sleep(0.1)
            screen.button(True)
            for step in range(1, 11):
                screen.move(x0 + (x1 - x0) * step // 10, y0 + (y1 - y0) * step // 10)
                time.sleep(0.03)
            time.sleep(0.2)
            before = screen.grab(strip_x, strip_y, strip_w, 3)
            start = time.perf_counter()
            screen.button(False)
            drawn = None
            while time.perf_counter() - start < 5.0:
                if screen.grab(strip_x, strip_y, strip_w, 3) != before:
                    drawn = time.perf_counter() - start
                    break
            if drawn is not None:
                samples.append(drawn * 1000.0)
            # Undo the edit, then the user looks for a while before the next drag.
            time.sleep(0.3)
            subprocess.run(["xdotool", "keydown", "ctrl", "key", "z", "keyup", "ctrl"],
                           env={**os.environ, "DISPLAY": display}, check=False)
            time.sleep(pause)
        screen.close()
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        xvfb.terminate()
        xvfb.wait()
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/src/densitra")
    parser.add_argument("--display", default=":94")
    parser.add_argument("--drags", type=int, default=12)
    parser.add_argument("--pause", type=float, default=3.0, help="seconds between drags")
    parser.add_argument("--workspace", default=os.path.join(tempfile.gettempdir(),
                                                            "dnq-release-workspace"))
    args = parser.parse_args()

    program = pathlib.Path(args.program).resolve()
    workspace = pathlib.Path(args.workspace) / "ws"
    make_workspace(workspace)
    run = pathlib.Path(tempfile.mkdtemp(prefix="dnq-release-run-"))
    result = {}
    try:
        for model_on in (False, True):
            samples = run_path(program, workspace, args.display, model_on, args.drags,
                               args.pause, run)
            key = "model" if model_on else "threshold"
            result[key + "_samples_ms"] = [round(s, 1) for s in samples]
            result[key + "_median_ms"] = round(statistics.median(samples), 1) if samples else None
    finally:
        shutil.rmtree(run, ignore_errors=True)
    if result.get("model_median_ms") and result.get("threshold_median_ms"):
        result["model_over_threshold"] = round(
            result["model_median_ms"] / result["threshold_median_ms"], 2)
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
