#!/usr/bin/env python3
"""Prints how many top-level X windows have the title argv[1]."""
import ctypes
import ctypes.util
import sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open display")
root = x11.XDefaultRootWindow(display)
root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
children = ctypes.POINTER(ctypes.c_ulong)()
count = ctypes.c_uint()
x11.XQueryTree(display, root, ctypes.byref(root_ret), ctypes.byref(parent_ret), ctypes.byref(children),
               ctypes.byref(count))
found = 0
for i in range(count.value):
    name = ctypes.c_char_p()
    if x11.XFetchName(display, children[i], ctypes.byref(name)) and name.value == sys.argv[1].encode():
        found += 1
print(found)
