#!/usr/bin/env python3
"""Prints, as JSON, the _NET_WM_ICON images of every top-level X window titled argv[1]:
a list (one entry per window) of lists of {width, height, argb: [...]} (argb only for 32 x 32)."""
import ctypes
import ctypes.util
import json
import sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                   ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open display")
root = x11.XDefaultRootWindow(display)
atom = x11.XInternAtom(display, b"_NET_WM_ICON", 0)
root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
children = ctypes.POINTER(ctypes.c_ulong)()
count = ctypes.c_uint()
x11.XQueryTree(display, root, ctypes.byref(root_ret), ctypes.byref(parent_ret), ctypes.byref(children),
               ctypes.byref(count))
out = []
for i in range(count.value):
    name = ctypes.c_char_p()
    if not (x11.XFetchName(display, children[i], ctypes.byref(name)) and name.value == sys.argv[1].encode()):
        continue
    actual_type, fmt = ctypes.c_ulong(), ctypes.c_int()
    nitems, after = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    images = []
    if x11.XGetWindowProperty(display, children[i], atom, 0, 1 << 22, 0, 0, ctypes.byref(actual_type),
                              ctypes.byref(fmt), ctypes.byref(nitems), ctypes.byref(after),
                              ctypes.byref(data)) == 0 and data.value and fmt.value == 32:
        # Format-32 properties come back as C longs.
        values = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))
        at = 0
        while at + 2 <= nitems.value:
            w, h = values[at], values[at + 1]
            entry = {"width": w, "height": h}
            if w == 32 and h == 32:
                entry["argb"] = [values[at + 2 + k] & 0xFFFFFFFF for k in range(w * h)]
            images.append(entry)
            at += 2 + w * h
    out.append(images)
print(json.dumps(out))
