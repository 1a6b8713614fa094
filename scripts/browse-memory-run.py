#!/usr/bin/python3
"""Resident memory of the real program while a user browses a workspace, and the undo after it.

Makes a workspace of 4096 x 3072 16-bit grey TIFF blots, starts the built program under its own
Xvfb display with a private store that reopens that workspace, and drives it with xdotool:
the first image is shown, one ROI edit is made on it (a rectangle dragged over a band, which
runs band detection), then image after image is clicked in the explorer, each held on screen for
a while; then Command/Ctrl+Z. Peak resident memory (VmHWM) is read from /proc after the first
visit, after the edit and at the end, and /usr/bin/time -v reports the whole run's peak.

Pass: the peak at the end is at most 2 times the peak after the first visit, and the undo
removed the edit (read back from the experiment file the program saves).

Run with Debian's python (numpy and PIL); Xvfb, xdotool, /usr/bin/time and pgrep are used too,
and scripts/install-deps.sh installs them all. Screenshots are read from the X server itself
(x11_screen.py beside this script):
    /usr/bin/python3 scripts/browse-memory-run.py --program build/src/densitra
About 3 minutes for the default 130 visits of 1.3 s.
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

from x11_screen import request_close, screenshot

WIDTH, HEIGHT = 4096, 3072
# Explorer entries in the 1280-point-wide window at the default style: the first image entry's
# centre and the distance between entries, in screen pixels.
ENTRY_X, FIRST_ENTRY_Y, ENTRY_PITCH = 60, 88, 19
WINDOW_W, WINDOW_H = 1280, 1350


def make_workspace(folder, count):
    """Dark bands on a light membrane, twelve lanes, seeded noise."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2026)
    for i in range(count):
        path = folder / f"blot_{i:02d}.tif"
        if path.exists():
            continue
        base = np.full((HEIGHT, WIDTH), 52000, np.int32)
        for lane in range(12):
            x0 = 200 + lane * 300
            y0 = 1400 + int(20 * np.sin(lane))
            base[y0:y0 + 120, x0:x0 + 220] -= 15000 + int(rng.integers(0, 20000))
        noise = rng.integers(0, 1500, size=(HEIGHT, WIDTH), dtype=np.int32)
        Image.fromarray(np.clip(base + noise, 0, 65535).astype(np.uint16)).save(path)


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                fields[key] = int(value.split()[0]) // 1024  # MiB
    return fields


def xdo(display, *args):
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, check=False).stdout.strip()


def image_rect_on_screen(display):
    """The screen rectangle the shown image is drawn in: the extent of the pixels brighter than
    the panel background along the middle row and column of the canvas area."""
    shot = np.asarray(Image.fromarray(screenshot(display)).convert("L")).astype(int)
    middle_x, middle_y = 600, WINDOW_H // 2
    column = np.nonzero(shot[40:WINDOW_H - 40, middle_x] > 30)[0] + 40
    row = np.nonzero(shot[middle_y, 150:WINDOW_W - 170] > 30)[0] + 150
    if len(column) == 0 or len(row) == 0:
        return None  # no image on screen (yet)
    return row[0], column[0], row[-1] + 1, column[-1] + 1


def experiment_file(workspace):
    found = sorted(p for p in workspace.iterdir() if p.suffix == ".dnq")
    return found[0] if found else None


def lane_counts(workspace):
    """Lanes per image (by relative path) in the saved experiment file; None while unreadable."""
    path = experiment_file(workspace)
    if path is None:
        return None
    try:
        document = json.loads(path.read_text())
    except (OSError, ValueError):
        return None
    return {image["rel_path"]: len(image["lanes"]) for image in document["data"]["images"]}


def lanes_of(workspace, rel_path):
    counts = lane_counts(workspace)
    return None if counts is None else counts.get(rel_path)


def images_with_lanes(workspace):
    counts = lane_counts(workspace) or {}
    return sorted(rel_path for rel_path, lanes in counts.items() if lanes > 0)


def wait_for(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/src/densitra")
    parser.add_argument("--display", default=":93")
    parser.add_argument("--images", type=int, default=50)
    parser.add_argument("--visits", type=int, default=130)
    parser.add_argument("--hold", type=float, default=1.3, help="seconds each image is shown")
    parser.add_argument("--workspace", default=os.path.join(tempfile.gettempdir(),
                                                            "dnq-browse-workspace"),
                        help="made once and kept, so reruns do not write 1.2 GB again")
    parser.add_argument("--shots", default=None, help="folder for screenshots")
    args = parser.parse_args()

    program = pathlib.Path(args.program).resolve()
    workspace = pathlib.Path(args.workspace) / "ws"
    make_workspace(workspace, args.images)
    for stale in workspace.iterdir():
        if stale.suffix == ".dnq" or stale.name.startswith("."):
            stale.unlink()  # a fresh experiment each run

    run = pathlib.Path(tempfile.mkdtemp(prefix="dnq-browse-run-"))
    for sub in ("home", "data/densitra", "tmp"):
        (run / sub).mkdir(parents=True)
    state = {"current_experiment_metadata": {
        "uuid": "0d5f1a2e-3b4c-4d5e-8f90-123456789abc", "name": "Browse", "description": "",
        "workspace": str(workspace)}}
    (run / "data/densitra/app.json").write_text(json.dumps({"app": json.dumps(state)}))
    shots = pathlib.Path(args.shots) if args.shots else None
    if shots:
        shots.mkdir(parents=True, exist_ok=True)

    xvfb = subprocess.Popen(["Xvfb", args.display, "-screen", "0", "1600x1400x24", "-nolisten",
                             "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    program_proc = None
    result = {}
    try:
        time.sleep(1.0)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(run / "home"),
               "XDG_DATA_HOME": str(run / "data"), "TMPDIR": str(run / "tmp"),
               "DISPLAY": args.display}
        program_proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", str(run / "time.txt"),
                                         str(program)], env=env, stdout=subprocess.DEVNULL,
                                        stderr=open(run / "err.txt", "w"))
        window = wait_for(lambda: xdo(args.display, "search", "--name", "^Densitra$"), 30)
        if not window:
            sys.exit("no Densitra window")
        window = int(window.split()[0])
        xdo(args.display, "windowsize", str(window), str(WINDOW_W), str(WINDOW_H))
        if not wait_for(lambda: experiment_file(workspace), 30):
            sys.exit("the opened experiment was never saved")
        time.sleep(1.5)
        pid = int(wait_for(lambda: subprocess.run(["pgrep", "-P", str(program_proc.pid)],
                                                  capture_output=True, text=True).stdout, 10))

        listing = json.loads(experiment_file(workspace).read_text())["data"]["images"]
        names = [image["rel_path"] for image in listing]
        visible = (WINDOW_H - 60 - FIRST_ENTRY_Y) // ENTRY_PITCH
        if len(names) > visible:
            sys.exit(f"{len(names)} images, but only {visible} explorer entries fit")

        def click_entry(index):
            xdo(args.display, "mousemove", str(ENTRY_X), str(FIRST_ENTRY_Y + index * ENTRY_PITCH),
                "click", "1")

        # First visit. On a busy machine a click can come before the window takes input: the
        # entry is clicked again until the image is on screen.
        def first_image_shown():
            click_entry(0)
            time.sleep(args.hold)
            return image_rect_on_screen(args.display)

        rect = wait_for(first_image_shown, 60, step=0)
        if rect is None:
            sys.exit("the first image was never shown")
        result["peak_after_first_visit_MiB"] = proc_status(pid)["VmHWM"]
        if shots:
            screenshot(args.display, shots / "first_visit.png")

        # One ROI edit: a rectangle dragged over the first band, placed from where the image is
        # drawn on screen.
        left, top, right, bottom = rect
        scale = (right - left) / WIDTH
        x0, y0 = left + int(190 * scale), top + int(1390 * scale)
        x1, y1 = left + int(430 * scale), top + int(1530 * scale)
        xdo(args.display, "mousemove", str(x0), str(y0), "mousedown", "1")
        for step in range(1, 11):
            xdo(args.display, "mousemove", str(x0 + (x1 - x0) * step // 10),
                str(y0 + (y1 - y0) * step // 10))
            time.sleep(0.03)
        xdo(args.display, "mouseup", "1")
        # The explorer lists images in its own order, not the file's: the edited image is the
        # one that has lanes now.
        edited = wait_for(lambda: images_with_lanes(workspace), 10) or []
        if len(edited) != 1:
            sys.exit(f"the edit should give one image lanes, gave {edited}")
        edited = edited[0]
        time.sleep(1.5)  # unchanged for 1 s: the edit is an undo point
        result["edited_image"] = edited
        result["lanes_after_edit"] = lanes_of(workspace, edited)
        result["peak_after_edit_MiB"] = proc_status(pid)["VmHWM"]
        if shots:
            screenshot(args.display, shots / "after_edit.png")

        samples = []
        start = time.monotonic()
        for visit in range(1, args.visits + 1):
            click_entry(visit % len(names))
            time.sleep(args.hold)
            if visit % 10 == 0:
                status = proc_status(pid)
                samples.append({"visit": visit, "rss_MiB": status["VmRSS"],
                                "peak_MiB": status["VmHWM"]})
                print(f"visit {visit}: rss {status['VmRSS']} MiB, peak {status['VmHWM']} MiB",
                      flush=True)
        result["browse_seconds"] = round(time.monotonic() - start, 1)
        result["samples"] = samples
        if shots:
            screenshot(args.display, shots / "after_visits.png")

        # The key goes to the focused window; the modifier is held across frames as a hand would.
        xdo(args.display, "windowfocus", "--sync", str(window))
        xdo(args.display, "keydown", "ctrl")
        time.sleep(0.2)
        xdo(args.display, "key", "z")
        time.sleep(0.2)
        xdo(args.display, "keyup", "ctrl")
        wait_for(lambda: lanes_of(workspace, edited) == 0, 10)
        result["lanes_after_undo"] = lanes_of(workspace, edited)
        if shots:
            screenshot(args.display, shots / "after_undo.png")
        result["peak_at_end_MiB"] = proc_status(pid)["VmHWM"]

        request_close(args.display, window)
        try:
            program_proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program_proc.send_signal(signal.SIGKILL)
            program_proc.wait()
        result["exit_status"] = program_proc.returncode
        for line in (run / "time.txt").read_text().splitlines():
            if "Maximum resident set size" in line:
                result["time_v_max_rss_MiB"] = int(line.split(":")[1]) // 1024
    finally:
        if program_proc and program_proc.poll() is None:
            program_proc.kill()
        xvfb.terminate()
        xvfb.wait()

    first = result["peak_after_first_visit_MiB"]
    result["peak_ratio_to_first_visit"] = round(result["peak_at_end_MiB"] / first, 2)
    result["undo_removed_the_edit"] = (result.get("lanes_after_edit") or 0) > 0 and \
        result.get("lanes_after_undo") == 0
    result["pass"] = result["peak_ratio_to_first_visit"] <= 2.0 and result["undo_removed_the_edit"]
    print(json.dumps(result, indent=2))
    shutil.rmtree(run, ignore_errors=True)
    return 0 if result["pass"] else 1


if __name__ == "__main__":
    sys.exit(main())
