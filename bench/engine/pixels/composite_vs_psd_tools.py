#!/usr/bin/python3
"""The engine's plain composite against Debian's psd-tools on every fixture, in one run.

    composite_vs_psd_tools.py PSD_BENCH FIXTURE_DIR [REPEAT]

For each PSD/PSB file: the best of REPEAT `psd_bench composite` runs in one process (its
composite_ms=, parse and composite, no encode; its first run, which also pays the process's
start, is shown beside it) and the best of REPEAT psd-tools `PSDImage.open` +
`composite(force=True)` in one interpreter (psd_tools_composite.py): both as a long-lived
program meets the file again. Prints one tab-separated row per file and, last, the smallest ratio
over the files both composite:
    composite: <n> files, smallest speed-up <r>x (<file>), target 20x: met|not met
Files the engine refuses or psd-tools cannot composite are listed and left out of the ratio.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def engine_ms(psd_bench, path, repeat, out):
    """The best and the first of REPEAT runs in one psd_bench process."""
    p = subprocess.run([psd_bench, "composite", path, out, str(repeat)], capture_output=True, text=True)
    best = re.search(r"^composite_ms=([0-9.e+-]+)$", p.stderr, re.M)
    first = re.search(r"^composite_first_ms=([0-9.e+-]+)$", p.stderr, re.M)
    if p.returncode != 0 or not best or not first:
        lines = [l for l in p.stderr.splitlines() if not re.match(r"^(composite_(first_)?)?ms=", l)]
        return None, None, (lines[0] if lines else "failed")
    return float(best.group(1)), float(first.group(1)), None


def psd_tools_ms(path, repeat):
    p = subprocess.run(
        ["/usr/bin/python3", os.path.join(HERE, "psd_tools_composite.py"), path, str(repeat)],
        capture_output=True,
        text=True,
    )
    out = p.stdout.strip()
    if out.startswith("ms="):
        return float(out[3:]), None
    return None, (out[len("error="):] if out.startswith("error=") else "failed")


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    psd_bench, fixtures = sys.argv[1], sys.argv[2]
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    files = sorted(
        os.path.join(fixtures, f)
        for f in os.listdir(fixtures)
        if f.lower().endswith((".psd", ".psb"))
    )
    load = os.getloadavg()[0]
    print("load\t%.1f (1 min average at the start)" % load)
    print("file\tengine_ms\tengine_first_ms\tpsd_tools_ms\tspeed-up")
    worst = None
    compared = 0
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.png")
        for path in files:
            name = os.path.basename(path)
            e, e_first, e_err = engine_ms(psd_bench, path, repeat, out)
            t, t_err = psd_tools_ms(path, repeat)
            if e is None or t is None:
                why = "engine: " + e_err if e is None else "psd-tools: " + t_err
                print("%s\t%s\t%s\t%s\tleft out (%s)" % (
                    name, "-" if e is None else "%.2f" % e, "-" if e is None else "%.2f" % e_first,
                    "-" if t is None else "%.1f" % t, why))
                continue
            ratio = t / max(e, 1e-3)
            compared += 1
            print("%s\t%.2f\t%.2f\t%.1f\t%.1fx" % (name, e, e_first, t, ratio))
            if worst is None or ratio < worst[0]:
                worst = (ratio, name)
    if worst is None:
        print("composite: no file composited by both")
        return 1
    print("composite: %d files, smallest speed-up %.1fx (%s), target 20x: %s" % (
        compared, worst[0], worst[1], "met" if worst[0] >= 20 else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
