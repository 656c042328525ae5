#!/usr/bin/python3
"""Times Debian's psd-tools compositing a PSD from its layers, as a user could script it.

    psd_tools_composite.py FILE [REPEAT]

Prints ms=<best of REPEAT runs of PSDImage.open + composite(force=True)> on stdout, or
error=<text> when psd-tools cannot composite the file. Imports are not timed.
"""
import sys
import time
import warnings


def main():
    path = sys.argv[1]
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    warnings.simplefilter("ignore")
    import logging

    logging.disable(logging.CRITICAL)
    from psd_tools import PSDImage

    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        try:
            psd = PSDImage.open(path)
            psd.composite(force=True)
        except Exception as e:  # psd-tools' own failure: reported, not timed
            print("error=" + str(e).replace("\n", " "))
            return 0
        elapsed = (time.perf_counter() - start) * 1000
        best = elapsed if best is None else min(best, elapsed)
    print("ms=%.3f" % best)
    return 0


if __name__ == "__main__":
    sys.exit(main())
