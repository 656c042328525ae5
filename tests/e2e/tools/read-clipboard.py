#!/usr/bin/env python3
"""Writes the X CLIPBOARD selection as UTF-8 to stdout (large selections through INCR too)."""
import ctypes
import ctypes.util
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XConvertSelection.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                  ctypes.c_ulong]
x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x11.XPending.argtypes = [ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                   ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]

SELECTION_NOTIFY = 31
PROPERTY_NOTIFY = 28
PROPERTY_CHANGE_MASK = 1 << 22
PROPERTY_NEW_VALUE = 0


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class XPropertyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("atom", ctypes.c_ulong),
                ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open display")
root = x11.XDefaultRootWindow(display)
window = x11.XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0)
x11.XSelectInput(display, window, PROPERTY_CHANGE_MASK)
atom = lambda name: x11.XInternAtom(display, name, 0)
CLIPBOARD, UTF8, PROP, INCR = atom(b"CLIPBOARD"), atom(b"UTF8_STRING"), atom(b"WENDELARK_CLIP"), atom(b"INCR")


def read_property(delete=True):
    kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    x11.XGetWindowProperty(display, window, PROP, 0, 1 << 24, 1 if delete else 0, 0, ctypes.byref(kind),
                           ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
    raw = ctypes.string_at(data, count.value * (fmt.value // 8)) if data else b""
    if data:
        x11.XFree(data)
    return kind.value, raw


def next_event(deadline):
    event = XEvent()
    while time.time() < deadline:
        if x11.XPending(display):
            x11.XNextEvent(display, ctypes.byref(event))
            return event
        time.sleep(0.01)
    sys.exit("no answer from the clipboard owner")


x11.XConvertSelection(display, CLIPBOARD, UTF8, PROP, window, 0)
x11.XFlush(display)
deadline = time.time() + 10
while next_event(deadline).type != SELECTION_NOTIFY:
    pass
kind, raw = read_property()
if kind == INCR:
    chunks = []
    while True:
        event = next_event(deadline)
        prop = ctypes.cast(ctypes.byref(event), ctypes.POINTER(XPropertyEvent)).contents
        if event.type != PROPERTY_NOTIFY or prop.atom != PROP or prop.state != PROPERTY_NEW_VALUE:
            continue
        _, chunk = read_property()
        if not chunk:
            break
        chunks.append(chunk)
    raw = b"".join(chunks)
sys.stdout.buffer.write(raw)
