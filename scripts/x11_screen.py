#!/usr/bin/python3
"""Screenshots of an X display, read from the X server through libX11 (no screenshot tool
needed), and the window manager's close request; used by browse-memory-run.py. Needs numpy and
PIL (Debian's python3-numpy and python3-pil, which scripts/install-deps.sh installs).

    /usr/bin/python3 scripts/x11_screen.py :99 shot.png
"""

import ctypes
import sys

import numpy as np
from PIL import Image


def x11():
    """libX11 with the few calls used here declared."""
    lib = ctypes.cdll.LoadLibrary("libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XGetImage.restype = ctypes.POINTER(XImage)
    lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


class XImage(ctypes.Structure):
    """The leading fields of Xlib's XImage, as far as the pixel layout goes."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


def screenshot(display_name, path=None):
    """The whole screen as an RGB array; also written to `path` as a PNG when one is given."""
    lib = x11()
    display = lib.XOpenDisplay(display_name.encode())
    if not display:
        sys.exit(f"cannot open display {display_name}")
    try:
        width, height = lib.XDisplayWidth(display, 0), lib.XDisplayHeight(display, 0)
        all_planes, z_pixmap = (1 << 64) - 1, 2
        image = lib.XGetImage(display, lib.XDefaultRootWindow(display), 0, 0, width, height,
                              all_planes, z_pixmap)
        if not image:
            sys.exit("cannot read the screen")
        try:
            fields = image.contents
            if fields.bits_per_pixel != 32 or fields.byte_order != 0:
                sys.exit(f"unexpected screen format: {fields.bits_per_pixel} bits per pixel, "
                         f"byte order {fields.byte_order}")
            raw = ctypes.string_at(fields.data, fields.bytes_per_line * height)
        finally:
            lib.XDestroyImage(image)
    finally:
        lib.XCloseDisplay(display)
    # 32 bits per pixel, least significant byte first: blue, green, red, unused.
    rows = np.frombuffer(raw, np.uint8).reshape(height, -1)[:, :width * 4]
    rgb = np.ascontiguousarray(rows.reshape(height, width, 4)[:, :, 2::-1])
    if path is not None:
        Image.fromarray(rgb).save(path)
    return rgb


def request_close(display_name, window):
    """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
    lib = x11()
    display = lib.XOpenDisplay(display_name.encode())
    if not display:
        return False

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 12)]

    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window
    event.message_type = lib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = lib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    lib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    lib.XFlush(display)
    lib.XCloseDisplay(display)
    return True


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: x11_screen.py DISPLAY OUTPUT.png")
    screenshot(sys.argv[1], sys.argv[2])
