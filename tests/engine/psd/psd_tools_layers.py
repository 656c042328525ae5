#!/usr/bin/python3
"""Prints, for every layer with pixel data of a PSD, an independent reading of its pixels:
   <index in pre-order> <layer id> <left> <top> <width> <height> <crc32 of the straight RGBA bytes>
The reader test compares these with our own decoding."""
import sys
import zlib

from psd_tools import PSDImage


def main(path):
    psd = PSDImage.open(path)
    for index, layer in enumerate(psd.descendants()):
        if layer.is_group():
            continue
        left, top, right, bottom = layer.bbox
        if right <= left or bottom <= top:
            continue
        image = layer.topil()
        if image is None:
            continue
        rgba = image.convert("RGBA").tobytes()
        print(index, layer.layer_id, left, top, right - left, bottom - top, zlib.crc32(rgba) & 0xFFFFFFFF)


if __name__ == "__main__":
    main(sys.argv[1])
